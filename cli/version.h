// The program's name and version, as the banner and the JSON document give them.
#pragma once

inline constexpr const char* kVeldrunVersion = "4.15.0.0";
inline constexpr const char* kVeldrunProgram = "veldrun";
