// The tool's manual page and its bash completion, written from the same
// command rows that --help prints, so neither can drift from the tool.
//
//   veltram_manual man DATE FILE      the page veltram(1), dated DATE
//   veltram_manual bash FILE          the completion (bash-completion's file)
#include "manual.h"

#include <cstdio>
#include <cstring>

#include "veltram_version.h"

namespace {

// Kept at file level so that the writers below can ask WindowsOnly without passing the list
// through every call. WriteManual sets it before it writes anything. The pointer is stored without
// a copy, so the caller's string must last until the writing is over.
const char* g_windowsOnly = "";

// Looks for the command as a whole word in the blank-separated list. The man page tags such a
// command, and the bash completion leaves it out.
bool WindowsOnly(const Command& c) {
    size_t n = std::strlen(c.name);
    // A hit counts when it starts the list or follows a blank, and ends at a blank or at the end
    // of the list. In "service" a command "vice" would be found at offset 3, but the 'r' before it
    // rejects the hit, and the search goes on one character further. The test for the start comes
    // first because w[-1] does not exist there.
    for (const char* w = std::strstr(g_windowsOnly, c.name); w; w = std::strstr(w + 1, c.name))
        if ((w == g_windowsOnly || w[-1] == ' ') && (w[n] == ' ' || w[n] == '\0')) return true;
    return false;
}

// A row seldom fills its option array; the unused entries are zero and the first null name ends
// the count. A completely full row has no such entry, so the index is checked against kMaxOptions
// before the name is read.
int OptionCount(const Command& c) {
    int n = 0;
    while (n < kMaxOptions && c.options[n].name) ++n;
    return n;
}

// Text for roff: a backslash and a minus as roff spells them, and a line
// that would start with a control character made plain.
void Roff(FILE* out, const char* text, size_t length) {
    // Every call is taken to begin a new output line. A caller that continues a line, as
    // RoffSynopsis does with one character at a time, therefore gets "\&" before each '.' or
    // quote; roff prints nothing for it, so the page looks the same.
    bool lineStart = true;
    // Stops at the length or at the terminator, whichever comes first, so a part of a longer
    // string can be passed without a copy.
    for (size_t i = 0; i < length && text[i]; ++i) {
        char c = text[i];
        // Roff reads a line that begins with '.' or a single quote as a request and would swallow
        // it. The zero-width "\&" in front makes it ordinary text.
        if (lineStart && (c == '.' || c == '\'')) std::fputs("\\&", out);
        // A bare backslash would start an escape, and a bare '-' may be set as a hyphen, which
        // breaks copying or searching for an option such as --count. "\-" keeps it a minus.
        if (c == '\\') std::fputs("\\e", out);
        else if (c == '-') std::fputs("\\-", out);
        else std::fputc(c, out);
        // Option help may run over several lines in one call, so the guard has to be armed again
        // after each newline.
        lineStart = c == '\n';
    }
}
void Roff(FILE* out, const char* text) { Roff(out, text, std::strlen(text)); }

// A row's "about": lines of prose are filled as one paragraph; lines that
// start with blanks (a small table in the help) stay as they are.
void RoffAbout(FILE* out, const char* about) {
    // Tracks whether an indented block is open, so that the requests around it are written at a
    // change and not for each line.
    bool inTable = false;
    for (const char* line = about; *line;) {
        // The last line may lack a newline; its length then runs to the end of the string, and the
        // step at the end of the loop must not skip past the terminator.
        const char* end = std::strchr(line, '\n');
        size_t length = end ? static_cast<size_t>(end - line) : std::strlen(line);
        bool tableLine = line[0] == ' ';
        if (tableLine != inTable) {
            // ".nf" stops roff from joining the lines and ".RS 4" indents them; leaving the table
            // undoes both in reverse order and starts a new paragraph.
            std::fputs(tableLine ? ".PP\n.RS 4\n.nf\n" : ".fi\n.RE\n.PP\n", out);
            inTable = tableLine;
        }
        // The two leading blanks go, because ".RS 4" already indents. Deeper blanks stay so that
        // columns line up: in the service row "  install    registers" has its text in column 13
        // and the continuation starts with 13 blanks, and both lose two.
        Roff(out, tableLine ? line + 2 : line, tableLine && length >= 2 ? length - 2 : length);
        std::fputc('\n', out);
        line += length + (end ? 1 : 0);
    }
    // A text may end inside a table, as that of nettype does. Left open, the block would keep the
    // option list after it indented and unfilled.
    if (inTable) std::fputs(".fi\n.RE\n", out);
}

// "veltram NAME" and the synopsis, one line of the page per line of the row.
void RoffSynopsis(FILE* out, const Command& c) {
    // No-fill mode keeps the line breaks of the synopsis; filled, roff would join its lines into
    // one paragraph.
    std::fputs(".nf\n", out);
    std::fprintf(out, "\\fBveltram %s\\fR ", c.name);
    for (const char* s = c.synopsis; *s; ++s) {
        if (*s == '\n') {
            // Aligns a continuation line under the first argument: "veltram " takes 8 columns and
            // the blank after the name one more. For "send" that is 4 + 9 = 13 blanks.
            std::fprintf(out, "\n%*s", static_cast<int>(std::strlen(c.name)) + 9, "");
            continue;
        }
        Roff(out, s, 1);
    }
    if (WindowsOnly(c)) std::fputs("    (Windows)", out);
    std::fputs("\n.fi\n", out);
}

// The title line must come before the sections, and the commands are walked three times: for the
// synopsis, for the short list and for the full description. The date is printed as the caller
// gave it.
void WriteManPage(FILE* out, const Command* commands, int count, const char* date) {
    std::fprintf(out,
                 ".\\\" Written by veltram_manual from the tool's command rows: edit those.\n"
                 ".TH VELTRAM 1 \"%s\" \"veltram %s\" \"VELTRAM Manual\"\n"
                 ".SH NAME\n"
                 "veltram \\- run and inspect a VELTRAM station\n"
                 ".SH SYNOPSIS\n",
                 date, VELTRAM_VERSION_STRING);
    for (int i = 0; i < count; ++i) {
        RoffSynopsis(out, commands[i]);
        std::fputs(".br\n", out);
    }
    std::fputs(".B veltram \\-\\-version\n.br\n.B veltram \\-\\-help\n", out);
    // This text is already roff source, so it is written as it stands and not through Roff, which
    // would turn its requests and font escapes into visible characters.
    std::fputs(
        ".SH DESCRIPTION\n"
        "VELTRAM gives the processes of one computer a shared network service on two\n"
        "redundant Ethernet nets, net A and net B: every packet goes out as a UDP\n"
        "broadcast on both, a receiving station keeps the first copy, and files the\n"
        "packets by type into four ring queues in shared memory (RTDB, alarm, PTP,\n"
        "messages) that every process on the computer can read.\n"
        ".PP\n"
        ".B veltram\n"
        "runs this computer's station and inspects it through the library's exports,\n"
        "which it loads at run time as an application does: the library beside the\n"
        "tool if there is one, else the installed\n"
        ".IR libveltram.so.1 .\n"
        "Node numbers, packet types and parameters are decimal. With\n"
        ".B \\-\\-json\n"
        "a command prints one JSON object per line instead of its lines for people.\n"
        "Every command takes\n"
        ".B \\-\\-help\n"
        "(or\n"
        ".BR \\-h ),\n"
        "which prints what this page says of it; an option's value may follow it as\n"
        "the next argument or after an equals sign\n"
        ".RB ( \\-\\-count=5 ).\n"
        ".PP\n"
        "The commands:\n",
        out);
    for (int i = 0; i < count; ++i) {
        const Command& c = commands[i];
        std::fprintf(out, ".TP 10\n.B %s\n", c.name);
        // The summary may be null, and Roff measures its argument with strlen, so null is replaced
        // before the call.
        Roff(out, c.summary ? c.summary : "");
        std::fputs(WindowsOnly(c) ? " (Windows only)\n" : "\n", out);
    }
    std::fputs(".SH COMMANDS\n", out);
    for (int i = 0; i < count; ++i) {
        const Command& c = commands[i];
        std::fprintf(out, ".SS %s%s\n", c.name, WindowsOnly(c) ? " (Windows only)" : "");
        RoffSynopsis(out, c);
        std::fputs(".PP\n", out);
        RoffAbout(out, c.about);
        for (int k = 0; k < OptionCount(c); ++k) {
            const Option& o = c.options[k];
            // An option without help is left off the page, though the completion still offers it,
            // as that loop does not look at the help.
            if (!o.help) continue;
            // ".TP" takes the next line as the tag and what follows as its indented body. Name and
            // value therefore share one line, and the newline after them must come before the
            // help.
            std::fputs(".TP\n\\fB\\-\\-", out);
            Roff(out, o.name);
            std::fputs("\\fR", out);
            if (o.value) {
                std::fputs(" \\fI", out);
                Roff(out, o.value);
                std::fputs("\\fR", out);
            }
            std::fputc('\n', out);
            Roff(out, o.help);
            std::fputc('\n', out);
            // The value as the parser checks it.
            char kind[160] = "";
            // The narrower range a value must lie in to be of use, where the
            // row gives one, else the range it parses in.
            unsigned long low = o.why ? o.least : o.low, high = o.why ? o.most : o.high;
            // A zero upper bound means the row gives no range, so no sentence is made. With a
            // reason the narrower pair is shown: --mode of station parses 0..65535 but reads "A
            // number from 0 to 1".
            if (o.kind == kNumber && high)
                std::snprintf(kind, sizeof kind, "A number from %lu to %lu", low, high);
            else if (o.kind == kNodeOrAll)
                std::snprintf(kind, sizeof kind, "all, or a node from %lu to %lu", low, high);
            else if (o.kind == kSeconds)
                std::snprintf(kind, sizeof kind, "Seconds, with a fraction if need be");
            else if (o.kind == kChoice && o.value)
                std::snprintf(kind, sizeof kind, "One of %s", o.value);
            // Builds one closing sentence from two independent parts: exporter's --listen has no
            // range text and gives "Required.", send's --count gives "A number from 1 to
            // 100000000.", and ping's --station joins both with a semicolon.
            if (kind[0] || o.required) {
                std::fputs(".br\n", out);
                Roff(out, kind);
                Roff(out, o.required ? (kind[0] ? "; required." : "Required.") : ".");
                std::fputc('\n', out);
            }
        }
    }
    // Written with fputs and not fprintf because "%ProgramData%" stands in the text; as a format
    // string it would be read as conversions.
    std::fputs(
        ".SH EXIT STATUS\n"
        ".TP\n.B 0\nThe command did what was asked.\n"
        ".TP\n.B 1\nIt did not; the reason is on standard error.\n"
        ".TP\n.B 2\nThe command line was wrong (an unknown command or option, a missing or\n"
        "malformed value, a node number out of range).\n"
        ".PP\n"
        "A command may give a further status where its description says so.\n"
        ".SH ENVIRONMENT\n"
        ".TP\n.B VELTRAM_CONFIG\n"
        "The configuration file; see\n.BR veltram.conf (5).\n"
        ".TP\n.B VELTRAM_NOTICES\n"
        "When set, the library's notices are appended to this file, one line each,\n"
        "instead of going to standard error (a message box on Windows).\n"
        "It is opened without waiting and used only when it is a regular file: a\n"
        "FIFO, a directory, a folder that does not exist or a path too long is named\n"
        "on standard error with the reason; on Linux the notices then go there too.\n"
        ".TP\n.B VELTRAM_GROUP\n"
        "The group given to the shared objects in\n.IR /dev/shm ;\n"
        "its members may load the library beside the station.\n"
        ".TP\n.B VELTRAM_REGISTRY\n"
        "The file that stands in for the Windows registry keys of the host\n"
        "auto-configuration (default\n.IR /var/lib/veltram/registry ).\n"
        ".SH FILES\n"
        ".TP\n.I /etc/veltram/veltram.conf\n"
        "The configuration (on Windows\n.IR %ProgramData%\\eVeltram\\eveltram.conf ).\n"
        ".TP\n.I /etc/default/veltram\n"
        "The environment of every station service;\n"
        ".I /etc/veltram/station\\-N.env\n"
        "that of node N's.\n"
        ".TP\n.I /dev/shm/veltram.node\n"
        "The state shared by every process that has the library loaded, beside\n"
        ".IR veltram.lock ,\n.I veltram.owner\nand the queue region\n.IR brdcastmem .\n"
        ".SH EXAMPLES\n"
        "A station for node 12 as a service, and what it sees:\n"
        ".PP\n.RS 4\n.nf\n"
        "systemctl enable \\-\\-now veltram\\-station@12\n"
        "veltram status\n"
        "veltram peers\n"
        "veltram watch msg \\-\\-count 1\n"
        ".fi\n.RE\n"
        ".SH SEE ALSO\n"
        ".BR veltram.conf (5),\n"
        ".BR libveltram (3),\n"
        ".BR systemctl (1)\n",
        out);
}

// The words a command's first positional may take: "rtdb|alarm|ptp|msg"
// from the start of its synopsis, and "a ... | b ... | c" alternatives.
void PositionalWords(const Command& c, char* out, size_t size) {
    out[0] = '\0';
    size_t used = 0;
    const char* s = c.synopsis;
    // True at the start and after a lone "|", the two places where a word can be a subcommand. For
    // key this yields "new next promote retire " and not FILE, which is no longer at the start.
    bool atStart = true;
    while (*s) {
        while (*s == ' ' || *s == '\n') ++s;
        const char* word = s;
        while (*s && *s != ' ' && *s != '\n') ++s;
        size_t length = static_cast<size_t>(s - word);
        bool alternative = length == 1 && word[0] == '|';
        // A "|" standing alone opens an alternative, so "install ... | remove | run ..." gives all
        // three words. One inside a word, as in "rtdb|alarm", is turned into a blank further down
        // instead.
        if (alternative) {
            atStart = true;
            continue;
        }
        // A small first letter tells a literal word from a placeholder or an option. In "[--hex
        // HEX | --text TEXT]" the word after "|" starts with '-', and in "[VALUE" the first
        // character is '[', so neither is offered.
        if (atStart && length && word[0] >= 'a' && word[0] <= 'z') {
            for (size_t i = 0; i < length && used + 2 < size; ++i)
                out[used++] = word[i] == '|' ? ' ' : word[i];
            out[used++] = ' ';
            out[used] = '\0';
        }
        atStart = false;
    }
}

// Linux's completion: the Windows tool's own commands are left out.
void WriteBashCompletion(FILE* out, const Command* commands, int count) {
    // The script is built in the order bash runs it: the command names for the first word, then
    // the lists of the chosen command, then the values, then the general answer.
    std::fputs("# bash completion for veltram; written by veltram_manual from the tool's\n"
               "# command rows.\n"
               "_veltram() {\n"
               "    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}\n"
               "    local words options valued\n"
               "    if [ \"$COMP_CWORD\" -eq 1 ]; then\n"
               "        COMPREPLY=($(compgen -W \"",
               out);
    for (int i = 0; i < count; ++i)
        if (!WindowsOnly(commands[i])) std::fprintf(out, "%s ", commands[i].name);
    std::fputs("--help --version\" -- \"$cur\"))\n"
               "        return\n"
               "    fi\n"
               "    case ${COMP_WORDS[1]} in\n",
               out);
    for (int i = 0; i < count; ++i) {
        const Command& c = commands[i];
        if (WindowsOnly(c)) continue;
        char words[200];
        PositionalWords(c, words, sizeof words);
        // One case arm per command sets three lists: its positional words, its options, and those
        // options that take a value.
        std::fprintf(out, "    %s) words=\"%s\" options=\"", c.name, words);
        for (int k = 0; k < OptionCount(c); ++k) std::fprintf(out, "--%s ", c.options[k].name);
        // The blank after the opening quote, and the one after each name, let the script test for
        // " $prev " with blanks on both sides, so --count cannot match a part of a longer option.
        std::fputs("--help\" valued=\" ", out);
        for (int k = 0; k < OptionCount(c); ++k)
            if (c.options[k].value) std::fprintf(out, "--%s ", c.options[k].name);
        std::fputs("\" ;;\n", out);
    }
    std::fputs("    *) return ;;\n"
               "    esac\n",
               out);
    // An option whose value is one of a few words offers them.
    std::fputs("    case ${COMP_WORDS[1]}:$prev in\n", out);
    for (int i = 0; i < count; ++i) {
        const Command& c = commands[i];
        if (WindowsOnly(c)) continue;
        for (int k = 0; k < OptionCount(c); ++k) {
            const Option& o = c.options[k];
            if (o.kind != kChoice || !o.value) continue;
            std::fprintf(out, "    %s:--%s) COMPREPLY=($(compgen -W \"", c.name, o.name);
            for (const char* v = o.value; *v; ++v) std::fputc(*v == '|' ? ' ' : *v, out);
            std::fputs("\" -- \"$cur\")); return ;;\n", out);
        }
    }
    // Positional words are offered for the second argument alone: "veltram watch " completes to
    // rtdb, alarm, ptp, msg and the options, while after "veltram watch rtdb " only options come.
    // After an option with a free value nothing is offered.
    std::fputs("    esac\n"
               "    # A value is the user's to give.\n"
               "    case $valued in *\" $prev \"*) return ;; esac\n"
               "    if [[ $cur == -* || -z $words || $COMP_CWORD -gt 2 ]]; then\n"
               "        COMPREPLY=($(compgen -W \"$options\" -- \"$cur\"))\n"
               "    else\n"
               "        COMPREPLY=($(compgen -W \"$words $options\" -- \"$cur\"))\n"
               "    fi\n"
               "}\n"
               "complete -F _veltram veltram\n",
               out);
}

}  // namespace

int WriteManual(int argc, char** argv, const Command* commands, int count, const char* windowsOnly) {
    g_windowsOnly = windowsOnly;
    // The argument count must match exactly, so a forgotten DATE gives the usage message and does
    // not turn the file name into a date.
    bool man = argc == 4 && std::strcmp(argv[1], "man") == 0;
    bool bash = argc == 3 && std::strcmp(argv[1], "bash") == 0;
    if (!man && !bash) {
        std::fprintf(stderr, "usage: veltram_manual man DATE FILE | bash FILE\n");
        return 2;
    }
    // FILE is last in both forms: argv[3] after "man DATE" and argv[2] after "bash".
    const char* path = argv[argc - 1];
    FILE* out = std::fopen(path, "w");
    if (!out) {
        std::perror(path);
        return 1;
    }
    if (man) WriteManPage(out, commands, count, argv[2]);
    else WriteBashCompletion(out, commands, count);
    // Output is buffered, so a full disk may show only when fclose flushes the rest. Ignoring its
    // result would let a build go on with a truncated page.
    if (std::fclose(out) != 0) {
        std::perror(path);
        return 1;
    }
    return 0;
}
