// The process's heap as the system sees it: the C library's allocator keeps
// one heap per thread (up to a bound), and by default the size from which a
// block is mapped on its own grows with the largest block freed so far, as
// does what a heap keeps free at its top. A server whose request threads
// each handle a large burst now and then (a workbook of 50,000 rows written
// back) then keeps a copy of that burst's peak in every thread's heap.
//
// Thread-safety: both may be called from any thread; KeepHeapsSmall is
// meant for the start of main, before threads run.
#pragma once

namespace base {

// Fixes the allocator's thresholds: blocks of 1 MiB and more are mapped and
// unmapped on their own, and a heap gives back a free top past 1 MiB.
void KeepHeapsSmall();

// Hands the free memory inside the allocator's heaps back to the system,
// after a burst whose memory was freed. Costs a walk over the free lists.
void ReleaseFreeMemory();

}  // namespace base
