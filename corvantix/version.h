// Version of the agent library.
#pragma once
namespace corvantix { inline constexpr const char* kVersion = "0.1.0"; }
