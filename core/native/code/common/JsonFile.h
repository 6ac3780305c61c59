// Whole-file JSON helpers for the engine's own files (settings.json,
// ai_config.json): read whole, written whole with an indentation of 4.
//
// Control code: file I/O and logging; never on an audio thread.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

// Deepest nesting of arrays and objects a loaded file may have (the outer
// value is level 1); a deeper file counts as one that does not parse.
inline constexpr int kMaxJsonDepth = 128;

enum class JsonLoadStatus { Ok, NotFound, OpenFailed, Empty, ParseError, Failed };

// The file's content, or null (with a log line) when it is missing, cannot
// be opened, is empty or does not parse (nested too deep included). `status` tells which.
nlohmann::json LoadJsonFile(const std::string& path, JsonLoadStatus* status = nullptr);

// Writes `value` (indentation 4, members in ascending key order) to a
// temporary file in the same folder and renames it over `path`, so a crash
// mid-write leaves the old file whole. False (with a log line) on failure.
bool SaveJsonFile(const nlohmann::json& value, const std::string& path);
