/*
 * Turns a command's row and its argv into an Args the command can read directly, and prints the
 * help and error texts. RunCommand drives the order: Parse matches the words to the row and stores
 * each value as text, CheckValues demands the required options and fills in each value's number,
 * and only then does the row's run function get the Args. The accessors find an option by name in
 * the row, then scan the given values for its index, so numbers mean something only after
 * CheckValues. Faults in the line end as kBadUsage, while an option name the row lacks aborts.
 */
#include "command_line.h"

#include <cstdlib>
#include <cstring>

namespace {

// Column of an option's help text, and of a wrapped line's continuation.
const int kOptionColumn = 16;

// A null name ends the list, but a row using all kMaxOptions places has no such end, so the bound
// is tested before the name is read.
int OptionCount(const Command& c) {
    int n = 0;
    while (n < kMaxOptions && c.options[n].name) ++n;
    return n;
}

// A command asking for an option its row lacks is a fault of the tool, not
// of the line: say so loudly rather than treat it as absent.
int OptionIndex(const Command& c, const char* name) {
    for (int i = 0; i < OptionCount(c); ++i)
        if (std::strcmp(c.options[i].name, name) == 0) return i;
    std::fprintf(stderr, "veltram %s: the command has no option --%s\n", c.name, name);
    std::abort();
}

// Text whose lines after the first are indented by `indent`.
void PrintIndented(FILE* out, const char* text, int indent) {
    for (const char* c = text; *c; ++c) {
        std::fputc(*c, out);
        // The indent is written only when more text follows, so a text ending in '\n' leaves no
        // trailing blanks.
        if (*c == '\n' && c[1]) std::fprintf(out, "%*s", indent, "");
    }
}

// "usage: veltram NAME SYNOPSIS", wrapped lines lined up under the synopsis.
void PrintUsageLine(FILE* out, const Command& c) {
    // fprintf returns the number of characters written, which is the column where the synopsis
    // starts: for "send" that is 15 + 4 + 1 = 20.
    int width = std::fprintf(out, "usage: veltram %s ", c.name);
    PrintIndented(out, c.synopsis, width);
    std::fputc('\n', out);
}

void PrintHelp(FILE* out, const Command& c) {
    PrintUsageLine(out, c);
    std::fprintf(out, "\n%s", c.about);
    bool listed = false;
    for (int i = 0; i < OptionCount(c); ++i) {
        const Option& o = c.options[i];
        if (!o.help) continue;
        // The blank line waits for the first option that has help, so a command with none listed
        // ends right after its description.
        if (!listed) std::fputc('\n', out);
        listed = true;
        char left[64];
        std::snprintf(left, sizeof left, "--%s%s%s", o.name, o.value ? " " : "",
                      o.value ? o.value : "");
        // Two blanks, a field of 13 and one more blank make up kOptionColumn. A longer left side
        // pushes only its first help line to the right; the continuation lines still start at
        // column 16.
        std::fprintf(out, "  %-*s ", kOptionColumn - 3, left);
        PrintIndented(out, o.help, kOptionColumn);
        std::fputc('\n', out);
    }
}

bool IsHelp(const char* arg) { return std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0; }

// "--name value" and "--name=value" both work. Returns false with the
// problem written into `problem` when the line is wrong.
bool Parse(const Command& c, int argc, char** argv, int first, Args* out, bool* help,
           char* problem, size_t problemSize) {
    // The command is set before anything can fail, because RunCommand hands these Args to Usage
    // after a failed Parse and Usage reads the row through them.
    std::memset(out, 0, sizeof *out);
    out->command = &c;
    *help = false;
    int options = OptionCount(c);
    int counts[kMaxOptions] = {0};
    for (int i = first; i < argc; ++i) {
        const char* arg = argv[i];
        // Help only sets the flag and the reading goes on, so a later wrong word still makes the
        // line wrong. A "--help" standing where an option's value is expected is taken as that
        // value and never gets here.
        if (IsHelp(arg)) {
            *help = true;
            continue;
        }
        // A bare "--" and words with a single dash, such as "-5", count as positional arguments.
        if (std::strncmp(arg, "--", 2) != 0 || arg[2] == '\0') {
            if (out->positionalCount == kMaxPositional) {
                std::snprintf(problem, problemSize, "unexpected argument '%s'", arg);
                return false;
            }
            out->positional[out->positionalCount++] = arg;
            continue;
        }
        const char* name = arg + 2;
        // Only the first '=' splits, so "--name=a=b" has the value "a=b".
        const char* eq = std::strchr(name, '=');
        size_t nameLength = eq ? static_cast<size_t>(eq - name) : std::strlen(name);
        int found = -1;
        // The lengths must agree as well as the characters, so an abbreviation such as "--cou"
        // does not match "count".
        for (int k = 0; k < options; ++k)
            if (std::strlen(c.options[k].name) == nameLength &&
                std::strncmp(c.options[k].name, name, nameLength) == 0)
                found = k;
        if (found < 0) {
            std::snprintf(problem, problemSize, "unknown option '%s'", arg);
            return false;
        }
        const Option& o = c.options[found];
        const char* value = "";
        if (o.value) {
            if (eq) {
                value = eq + 1;
            } else if (i + 1 < argc) {
                // The next word is the value whatever it looks like, even with a leading "--"; the
                // step of i keeps it from being read again as an option.
                value = argv[++i];
            } else {
                std::snprintf(problem, problemSize, "option --%s needs a value", o.name);
                return false;
            }
        } else if (eq) {
            std::snprintf(problem, problemSize, "option --%s takes no value", o.name);
            return false;
        }
        // The replacement keeps the first one's slot, so repeating such an option never uses up
        // kMaxGiven.
        if (o.repeat == 0 && counts[found] > 0) {
            // Given again: the later value counts.
            for (int g = 0; g < out->givenCount; ++g)
                if (out->given[g].option == found) out->given[g].value = value;
            continue;
        }
        if (o.repeat > 0 && counts[found] == o.repeat) {
            std::snprintf(problem, problemSize, "--%s at most %d times", o.name, o.repeat);
            return false;
        }
        if (out->givenCount == kMaxGiven) {
            std::snprintf(problem, problemSize, "too many options");
            return false;
        }
        // The number stays 0 until CheckValues converts the text.
        out->given[out->givenCount++] = Args::OptionValue{found, value, 0};
        ++counts[found];
    }
    return true;
}

// Reads `text` as the option's kind into `number`; false when it is not one.
bool ReadValue(const Option& o, const char* text, uint64_t* number) {
    unsigned long v = 0;
    // A flag reads as 1, so Number with a default of 0 tells whether it was given.
    if (!o.value) {
        *number = 1;
        return true;
    }
    switch (o.kind) {
        case kText:
            *number = 0;
            return true;
        case kSeconds:
            return ParseSeconds(text, number);
        case kNodeOrAll:
        case kNumber:
            // 'all' returns before the range test, so 0xFFFF need not lie within low..high.
            if (o.kind == kNodeOrAll && std::strcmp(text, "all") == 0) {
                *number = 0xFFFF;
                return true;
            }
            // ParseUnsigned enforces only the upper end; v is set only when it succeeds, so the
            // lower end has to be tested second.
            if (!ParseUnsigned(text, o.high, &v) || v < o.low) return false;
            *number = v;
            return true;
        case kChoice: {
            uint64_t place = 0;
            // Walks the words of `value` and counts them. With "off|on|auto", the text "on" fails
            // against "off", matches the second word and reads as 1. Comparing lengths first keeps
            // "o" from matching; reordering the words in a row changes the numbers its command
            // sees.
            for (const char* word = o.value;; ++place) {
                const char* end = std::strchr(word, '|');
                size_t length = end ? static_cast<size_t>(end - word) : std::strlen(word);
                if (std::strlen(text) == length && std::strncmp(text, word, length) == 0) {
                    *number = place;
                    return true;
                }
                if (!end) return false;
                word = end + 1;
            }
        }
    }
    return false;
}

// What a wrong value of an option without its own message is told.
void DescribeKind(const Option& o, char* out, size_t size) {
    switch (o.kind) {
        case kNumber:
            std::snprintf(out, size, "--%s takes a number from %lu to %lu", o.name, o.low, o.high);
            return;
        case kSeconds:
            std::snprintf(out, size, "--%s takes seconds", o.name);
            return;
        case kNodeOrAll:
            std::snprintf(out, size, "--%s is 'all' or a number from %lu to %lu", o.name, o.low,
                          o.high);
            return;
        case kChoice:
            std::snprintf(out, size, "--%s is one of %s", o.name, o.value);
            return;
        case kText:
            break;
    }
    std::snprintf(out, size, "--%s takes %s", o.name, o.value);
}

// Every option the row requires is there, and every value is of its kind
// and within its ranges: kDone, or what is wrong told and kBadUsage.
int CheckValues(Args* args) {
    const Command& c = *args->command;
    char problem[200];
    // Missing options are told before wrong values, and the first fault found ends the check.
    for (int k = 0; k < OptionCount(c); ++k) {
        if (!c.options[k].required) continue;
        bool given = false;
        for (int g = 0; g < args->givenCount; ++g) given = given || args->given[g].option == k;
        if (!given) {
            std::snprintf(problem, sizeof problem, "--%s is required", c.options[k].name);
            return Usage(*args, problem);
        }
    }
    for (int g = 0; g < args->givenCount; ++g) {
        // A reference, since ReadValue writes the number into the caller's Args, where Number and
        // Numbers find it.
        Args::OptionValue& v = args->given[g];
        const Option& o = c.options[v.option];
        if (!ReadValue(o, v.value, &v.number)) {
            if (o.wrong) return Usage(*args, o.wrong);
            DescribeKind(o, problem, sizeof problem);
            return Usage(*args, problem);
        }
        // Without `why` the limits are both 0 and must not be applied, or every value but 0 would
        // be refused. For kSeconds the limits are in milliseconds, as the number is. The synopsis
        // is left out here because the line's form is right.
        if (o.why && (v.number < o.least || v.number > o.most)) {
            std::fprintf(stderr, "veltram %s: --%s %llu: %s\n", c.name, o.name,
                         static_cast<unsigned long long>(v.number), o.why);
            return kBadUsage;
        }
    }
    return kDone;
}

}  // namespace

// The scan does not stop at a match, so a repeatable option yields its last value. The pointer
// leads into argv, or to "" for a flag, and is not a copy.
const char* Value(const Args& args, const char* option) {
    int index = OptionIndex(*args.command, option);
    const char* value = nullptr;
    for (int g = 0; g < args.givenCount; ++g)
        if (args.given[g].option == index) value = args.given[g].value;
    return value;
}

// Values beyond `room` are dropped without notice; the result counts those stored, not those
// given.
int Values(const Args& args, const char* option, const char** out, int room) {
    int index = OptionIndex(*args.command, option);
    int n = 0;
    for (int g = 0; g < args.givenCount && n < room; ++g)
        if (args.given[g].option == index) out[n++] = args.given[g].value;
    return n;
}

// Meant for options whose kind has a number: a kText value that was given reads as 0, not as
// `otherwise`.
uint64_t Number(const Args& args, const char* option, uint64_t otherwise) {
    int index = OptionIndex(*args.command, option);
    uint64_t number = otherwise;
    for (int g = 0; g < args.givenCount; ++g)
        if (args.given[g].option == index) number = args.given[g].number;
    return number;
}

int Numbers(const Args& args, const char* option, uint64_t* out, int room) {
    int index = OptionIndex(*args.command, option);
    int n = 0;
    for (int g = 0; g < args.givenCount && n < room; ++g)
        if (args.given[g].option == index) out[n++] = args.given[g].number;
    return n;
}

int Usage(const Args& args, const char* problem) {
    const Command& c = *args.command;
    std::fprintf(stderr, "veltram %s: %s\n", c.name, problem);
    PrintUsageLine(stderr, c);
    std::fprintf(stderr, "(veltram %s --help tells more)\n", c.name);
    return kBadUsage;
}

int RunCommand(const Command& command, int argc, char** argv, int first) {
    Args args;
    bool help;
    char problem[200];
    if (!Parse(command, argc, argv, first, &args, &help, problem, sizeof problem))
        return Usage(args, problem);
    // Help comes before CheckValues, so "--help" works without the required options.
    if (help) {
        PrintHelp(stdout, command);
        return kDone;
    }
    int checked = CheckValues(&args);
    if (checked != kDone) return checked;
    return command.run(args);
}

void PrintOverview(FILE* out, const Command* commands, int count) {
    // The longest name sets the column. Each row is two blanks, a field of width + 1 and one
    // blank, so synopses and their wrapped lines start at width + 4: column 12 for a longest name
    // of 8.
    int width = 0;
    for (int i = 0; i < count; ++i) {
        int n = static_cast<int>(std::strlen(commands[i].name));
        if (n > width) width = n;
    }
    std::fprintf(out, "usage: veltram <command> [options]\n\n");
    for (int i = 0; i < count; ++i) {
        std::fprintf(out, "  %-*s ", width + 1, commands[i].name);
        PrintIndented(out, commands[i].synopsis, width + 4);
        std::fputc('\n', out);
    }
    std::fprintf(out, "\n'veltram <command> --help' describes a command; 'veltram --version'\n"
                      "prints the tool's version and its library's.\n");
}

// Signs, blanks and empty text are refused, leading zeros are accepted, and `value` is left alone
// on failure.
bool ParseUnsigned(const char* text, unsigned long max, unsigned long* value) {
    if (!text || !*text) return false;
    unsigned long v = 0;
    for (const char* c = text; *c; ++c) {
        if (*c < '0' || *c > '9') return false;
        v = v * 10 + static_cast<unsigned long>(*c - '0');
        // Testing after each digit stops a long text early: with max 65535, "700000" ends at
        // 70000. For the product not to wrap, `max` must stay below about a tenth of what unsigned
        // long holds.
        if (v > max) return false;
    }
    *value = v;
    return true;
}

bool ParseU16(const char* text, uint16_t* value) {
    unsigned long v;
    if (!ParseUnsigned(text, 65535, &v)) return false;
    *value = static_cast<uint16_t>(v);
    return true;
}

// Works in integers, so no rounding creeps in: "1.25" gives whole 1 and frac 200 + 50, thus 1250.
bool ParseSeconds(const char* text, uint64_t* ms) {
    if (!text || !*text) return false;
    uint64_t whole = 0, frac = 0, scale = 1000;
    const char* c = text;
    for (; *c && *c != '.'; ++c) {
        if (*c < '0' || *c > '9') return false;
        whole = whole * 10 + static_cast<uint64_t>(*c - '0');
        // The cap also keeps whole * 1000 far inside 64 bits.
        if (whole > 100000000) return false;
    }
    if (*c == '.') {
        ++c;
        // "5." and "." are refused, while ".5" passes with a whole part of 0 and reads as 500.
        if (!*c) return false;
        for (; *c; ++c) {
            if (*c < '0' || *c > '9') return false;
            // Once scale is down to 1, further digits are checked but cut off, not rounded:
            // "0.0019" reads as 1.
            if (scale > 1) {
                scale /= 10;
                frac += static_cast<uint64_t>(*c - '0') * scale;
            }
        }
    }
    *ms = whole * 1000 + frac;
    return true;
}
