// The opening-hours form: its view model built from the stored schedule,
// its choice lists, and the reading of a posted form into the settings it
// replaces ("availability", "slot_minutes", "days_ahead").
//
// The form is shown by the wizard's hours step and by the settings page of
// a services shop; those handlers parse the request's form, call
// parseHoursForm and store each entry of its map themselves. Nothing here
// writes anything.
//
// Page templates (shop/console/pages/hours.tmpl): "hours" (page data H, an
// HoursForm as hoursValue gives it; Picked; Services; Cur), "range" and
// "ovrow", plus the page script "hours_script" that keeps the form usable
// without reloads and its preview line worded like Avail::Summary.
//
// Form days run Monday first (k = 0); the stored week is Sunday first, so
// form day k is stored day (k + 1) % 7.
//
// Thread-safety: the functions are pure apart from hoursForm, which reads
// the settings through the store's connection.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/http/http_server.h"
#include "base/template/template.h"
#include "shop/hours/daytime.h"
#include "shop/hours/settings.h"

namespace shop::console {

// One choice of a select or radio group.
struct option {
  std::string Val;    // the posted value
  std::string Label;  // the text shown
};

// One opening range as the form shows it.
struct timeRange {
  std::string From;  // "HH:MM"
  std::string To;    // "HH:MM"
};

// One weekday of the weekly hours.
struct dayRow {
  std::string Name;               // short day name ("Mon")
  bool On = false;                // the day has at least one range
  std::vector<timeRange> Ranges;  // its ranges; the default range when none
};

// One weekday check box of the simple form.
struct dayChip {
  std::string Name;  // short day name
  bool On = false;   // the day is open
};

// One date override row.
struct overrideRow {
  std::string Idx;                // the row's key inside its posted field names
  std::string Date;               // "YYYY-MM-DD"
  std::string Label;              // e.g. "Sat 21 Nov 2026"
  bool Off = false;               // unavailable all day
  std::vector<timeRange> Ranges;  // its ranges; the default range when closed
};

// The form's view model.
struct HoursForm {
  std::vector<dayRow> Week;            // the seven weekdays, Monday first
  std::vector<overrideRow> Overrides;  // stored date overrides, oldest first
  overrideRow Blank;                   // the pattern of a new override row
  std::vector<option> Times;           // the time choices
  std::string Slot;                    // stored slot length in minutes
  std::string Ahead;                   // stored days ahead
  std::string Notice;                  // stored minimum notice in minutes
  std::string Buffer;                  // stored minutes between bookings
  std::string MaxDay;                  // stored most bookings a day
  std::vector<std::string> Slots;      // slot length choices
  std::vector<option> Aheads;          // days-ahead choices
  std::vector<option> Notices;         // minimum notice choices
  std::vector<option> Buffers;         // time-between-bookings choices
  std::vector<option> MaxDays;         // most-a-day choices
  std::vector<int> Durations;          // service lengths for the service rows
  std::string Summary;                 // one line describing the stored schedule
  std::vector<dayChip> Days;           // the simple form's weekday boxes, Monday first
  std::string Opens;                   // the simple form's opening time "HH:MM"
  std::string Closes;                  // the simple form's closing time "HH:MM"
  bool Advanced = false;               // the form opens in advanced mode
};

// The constant choice lists.
extern const std::vector<std::string> slotOptions;
extern const std::vector<option> aheadOptions;
extern const std::vector<option> noticeOptions;
extern const std::vector<option> bufferOptions;
extern const std::vector<option> maxDayOptions;

// The 36 time choices 06:00 to 23:30 every 30 minutes, labelled 6:00 AM ...
std::vector<option> timeOptions();

// The ranges as "HH:MM" pairs; an empty list gives the default 09:00-17:00.
std::vector<timeRange> rangeRows(const std::vector<Range>& ranges);

// The form for the stored schedule of `s`.
HoursForm hoursForm(Settings& s);

// The form as a template value (the page data key H), and its parts (the
// template functions rng and ovrow take these).
base::TemplateValue hoursValue(const HoursForm& f);
base::TemplateValue optionsValue(const std::vector<option>& opts);
base::TemplateValue overrideValue(const overrideRow& r);

// Reads a posted hours form: the new "availability" (JSON), "slot_minutes"
// and "days_ahead", or an error whose text is a sentence for the owner.
base::Result<std::map<std::string, std::string>> parseHoursForm(const base::FormValues& form);
base::Result<std::map<std::string, std::string>> parseHoursForm(const base::Request& r);

// The [from, to] minute ranges posted under the two repeated field names,
// sorted and checked; "pick both ends of every time range", "each time
// range must end after it starts" or "the time ranges overlap".
base::Result<std::vector<Range>> formRanges(const base::FormValues& form, std::string_view fromField,
                                            std::string_view toField);

// The posted value of `field` (empty counts as "0") as an integer when it
// is one of the options' values, else an error whose text is `msg`.
base::Result<int> pick(const base::FormValues& form, std::string_view field, const std::vector<option>& opts,
                       std::string_view msg);

// "Copied <day> to all days. Saved." when copy_from names a weekday, else "".
std::string copiedMsg(const base::FormValues& form);
std::string copiedMsg(const base::Request& r);

}  // namespace shop::console
