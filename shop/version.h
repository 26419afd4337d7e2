// Version of the shop.
#pragma once
namespace shop { inline constexpr const char* kVersion = "0.1.0"; }
