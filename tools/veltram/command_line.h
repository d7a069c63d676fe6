// A command of the tool is one row: its name, its synopsis, what it does,
// its options and the function that runs it. This reads a command's line
// against its row and prints the texts that --help and a wrong line show;
// a command checks only what its row cannot say (its positional words, and
// how its options go together) and tells it through Usage.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// Exit statuses: the command did what was asked, it did not (the reason on
// standard error), the command line was wrong; status and peers: the
// station runs degraded (a link down, a net failed, a node repeated).
const int kDone = 0;
const int kFailed = 1;
const int kBadUsage = 2;
const int kDegraded = 3;

// What an option's value is. The parser checks every value against its row
// once, so a command reads only values that are right (Number, Numbers).
enum OptionKind {
    kText,       // any text (a flag has no value at all: `value` null)
    kNumber,     // decimal digits, from `low` to `high`
    kSeconds,    // decimal seconds with an optional fraction, read as milliseconds
    kNodeOrAll,  // 'all' (0xFFFF) or a number from `low` to `high`
    kChoice,     // one of the words of `value` split at '|' ("0|1"); read as its place
};

struct Option {
    const char* name;   // without the leading "--"; null ends a command's options
    const char* value;  // the value's name in the help; null for a flag
    int repeat;         // how many values are kept; 0: one, a later one replaces it
    const char* help;   // its line in the help ('\n' between lines); null: not listed
    OptionKind kind = kText;
    unsigned long low = 0, high = 0;  // a kNumber's or kNodeOrAll's range
    // What a line is told (exit 2, with the synopsis) for a value of the
    // wrong kind or outside low..high; null: "--NAME takes ..." from the kind.
    const char* wrong = nullptr;
    bool required = false;            // "--NAME is required" when missing
    // A range that a value of the right kind must also lie in, and why,
    // told as "veltram COMMAND: --NAME VALUE: WHY" (exit 2); `why` null: none.
    unsigned long least = 0, most = 0;
    const char* why = nullptr;
};

const int kMaxOptions = 12;

struct Args;

struct Command {
    const char* name;
    const char* synopsis;  // what follows "veltram NAME"; '\n' where it wraps
    const char* about;     // what it does, lines ending in '\n'
    Option options[kMaxOptions];
    int (*run)(const Args& args);
    const char* summary = nullptr;  // what it does in one line (overview, completion)
};

const int kMaxGiven = 40;
const int kMaxPositional = 4;

// A command line as read against its command's options.
struct Args {
    const Command* command;
    struct OptionValue {
        int option;         // index into command->options
        const char* value;  // "" for a flag
        uint64_t number;    // what a checked value reads as (see OptionKind)
    } given[kMaxGiven];
    int givenCount;
    const char* positional[kMaxPositional];
    int positionalCount;
};

// The value of an option ("" for a flag), null when it was not given.
const char* Value(const Args& args, const char* option);
inline bool Given(const Args& args, const char* option) { return Value(args, option) != nullptr; }
// Every value of a repeatable option in the order given; returns how many.
int Values(const Args& args, const char* option, const char** out, int room);
// The checked value of a kNumber, kSeconds (milliseconds), kNodeOrAll or
// kChoice option; `otherwise` when it was not given.
uint64_t Number(const Args& args, const char* option, uint64_t otherwise);
// Every checked value of a repeatable one, in the order given.
int Numbers(const Args& args, const char* option, uint64_t* out, int room);

// Tells what is wrong with the line and shows the synopsis; returns kBadUsage.
int Usage(const Args& args, const char* problem);

// Reads argv[first..] against the command's row and runs it, or prints its
// help (--help, -h) or what is wrong with the line.
int RunCommand(const Command& command, int argc, char** argv, int first);

// Every command's synopsis under one usage line.
void PrintOverview(FILE* out, const Command* commands, int count);

// Decimal digits only, at most `max`.
bool ParseUnsigned(const char* text, unsigned long max, unsigned long* value);
bool ParseU16(const char* text, uint16_t* value);
// Seconds as decimal, with an optional fraction, to milliseconds.
bool ParseSeconds(const char* text, uint64_t* ms);
