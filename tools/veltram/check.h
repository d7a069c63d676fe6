// The configuration as the library reads it on this computer: every key's
// effective value and where it came from, and every problem found, with
// what to change. Used by `check`, and by `station` when a start fails.
#pragma once

#include <cstdint>
#include <cstdio>

struct SettingsReview;

// Reads the configuration and this host's addresses; the review lives in
// static storage until the next call.
const SettingsReview& ReviewSettings();
// Problems that keep a net or the service from working as configured.
int SettingsProblemCount(const SettingsReview& review);
// The whole review: a table for people, or one JSON object.
void PrintSettingsReview(FILE* out, const SettingsReview& review, bool json);
// Only the problems, one line each, for a start that failed.
void PrintSettingsProblems(FILE* out, const SettingsReview& review, const char* prefix);
// The problems as a JSON array.
void PrintSettingsProblemsJson(FILE* out, const SettingsReview& review);
// The configuration file's path as the library finds it, for messages.
const char* ConfigPathForMessages();
