// veltram key: makes and rotates the key files of the authenticated plant.
// The keys come from the system's random source; the file is written whole
// (a temporary file beside it, then renamed), with the mode the library
// asks of it: the data key readable by the station's group, the control
// key by its owner alone.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <string>

#include "commands.h"
#include "shared/key_file.h"

#if defined(_WIN32)
#include <windows.h>
#include <ntsecapi.h>
#else
#include <fcntl.h>
#include <grp.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

using veltram::KeyFileEntry;
using veltram::KeyFileText;

// Fills all `n` bytes or returns false; after a failure the buffer may be partly filled and must
// not be used as a key.
bool RandomBytes(uint8_t* out, size_t n) {
#if defined(_WIN32)
    return RtlGenRandom(out, static_cast<ULONG>(n)) != FALSE;
#else
    size_t done = 0;
    while (done < n) {
        // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
        // continues from `done` until the buffer is full.
        ssize_t got = getrandom(out + done, n - done, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        done += static_cast<size_t>(got);
    }
    return true;
#endif
}

// Appends to `text` rather than replacing it. `missing` is set only when the file does not exist,
// so callers can tell that from a file they cannot read.
bool ReadWhole(const char* path, std::string* text, bool* missing) {
    *missing = false;
    FILE* f = std::fopen(path, "rb");
    if (!f) {
        *missing = errno == ENOENT;
        return false;
    }
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) text->append(buffer, n);
    // fread returns 0 both at the end and on an error; ferror tells them apart, so a partly read
    // file is not taken for a whole one.
    bool ok = !std::ferror(f);
    std::fclose(f);
    return ok;
}

// Writes the file whole with the mode of its kind. On Linux the data key's
// group is the station's group "veltram" where it exists.
bool WriteKeyFile(const char* path, const std::string& text, bool control, std::string* why) {
    // Beside the target, and so on the same file system, where a rename can replace the old file
    // in one step.
    std::string temp = std::string(path) + ".new";
#if defined(_WIN32)
    HANDLE f = CreateFileA(temp.c_str(), GENERIC_WRITE, 0, NULL, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, NULL);
    if (f == INVALID_HANDLE_VALUE) {
        *why = "cannot be created";
        return false;
    }
    DWORD wrote = 0;
    bool ok = WriteFile(f, text.data(), static_cast<DWORD>(text.size()), &wrote, NULL) &&
              wrote == text.size() && FlushFileBuffers(f);
    CloseHandle(f);
    // Reached only after the data was written and flushed, so the old file stays in place until
    // the new one is complete.
    ok = ok && MoveFileExA(temp.c_str(), path, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
    (void)control;
#else
    mode_t mode = control ? 0600 : 0640;
    // Made here, never one found in place (whose owner could read it later).
    unlink(temp.c_str());
    // O_EXCL makes the open fail if the name has appeared again since the unlink, and O_NOFOLLOW
    // refuses a symbolic link.
    int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0) {
        *why = std::string("cannot be created: ") + std::strerror(errno);
        return false;
    }
    // The mode given to open is reduced by the umask, for example 0640 to 0600 under 077; fchmod
    // sets it exactly.
    bool ok = fchmod(fd, mode) == 0;
    if (ok && !control) {
        // The uid of -1 leaves the owner as it is. A missing group is no error, but a group that
        // exists and cannot be set fails the whole write.
        if (struct group* g = getgrnam("veltram")) ok = fchown(fd, static_cast<uid_t>(-1), g->gr_gid) == 0;
    }
    // A short write counts as failure, and fsync comes before the rename so that a crash does not
    // leave the final name on data that never reached the disk.
    ok = ok && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
         fsync(fd) == 0;
    // close stands first in the expression so that it runs even when an earlier step has failed.
    ok = close(fd) == 0 && ok;
    ok = ok && rename(temp.c_str(), path) == 0;
#endif
    if (!ok) {
        // The rename is the last step, so on failure only the temporary file is removed and the
        // former key file keeps its contents.
        std::remove(temp.c_str());
        *why = "cannot be written";
    }
    return ok;
}

// Writes the keys in the order of the array; that order carries meaning, since the first key of a
// kind is the one that signs.
std::string Format(const KeyFileText& keys) {
    std::string text =
        "# veltram key file: the first key of a kind signs, every key verifies.\n"
        "# Rotation: 'veltram key next' adds the next key on every station,\n"
        "# 'veltram key promote' makes it sign, 'veltram key retire' drops the old.\n";
    for (int32_t i = 0; i < keys.Count; i++) {
        char line[128];
        int32_t n = veltram::FormatKeyLine(line, sizeof line, keys.Keys[i]);
        if (n > 0) text.append(line, static_cast<size_t>(n));
    }
    return text;
}

}  // namespace

// Reads, parses, checks the mode and then sums up. On success `ids` holds the path and the key
// names, never the key bytes; on failure `problem` says why.
bool ReviewKeyFile(const char* path, char* ids, int idsSize, char* problem, int problemSize) {
    std::string text;
    bool missing = false;
    if (!ReadWhole(path, &text, &missing)) {
        std::snprintf(problem, problemSize, "the key file %s %s", path,
                      missing ? "does not exist" : "cannot be read");
        return false;
    }
    KeyFileText keys{};
    // 0 means every line was accepted, a negative result too many keys, and a positive one is the
    // number of the bad line.
    int32_t bad = veltram::ParseKeyFile(text.data(), static_cast<int32_t>(text.size()), &keys);
    // The text holds the keys themselves, so it is overwritten before the result is looked at and
    // on both paths out.
    std::fill(text.begin(), text.end(), '\0');
    if (bad != 0) {
        std::snprintf(problem, problemSize, "the key file %s: %s", path,
                      bad < 0 ? "too many keys" : ("line " + std::to_string(bad) + " is no key").c_str());
        return false;
    }
    bool control = false;
    // One control key is enough to put the whole file under the stricter group rule below.
    for (int32_t i = 0; i < keys.Count; i++) control |= keys.Keys[i].Kind == veltram::kKeyControl;
#if !defined(_WIN32)
    struct stat st {};
    if (stat(path, &st) == 0) {
        // Any read or write bit for others is refused, whatever the keys: 0644 fails here, while
        // 0640 passes and is refused below only if a control key is present.
        if (st.st_mode & (S_IROTH | S_IWOTH)) {
            std::snprintf(problem, problemSize,
                          "the key file %s may be read by others (mode %03o): the library refuses it "
                          "(chmod o-rwx)",
                          path, static_cast<unsigned>(st.st_mode & 0777));
            return false;
        }
        if (control && (st.st_mode & (S_IRGRP | S_IWGRP))) {
            std::snprintf(problem, problemSize,
                          "the key file %s holds a control key and its group may read it (mode "
                          "%03o): the library refuses it (chmod 600)",
                          path, static_cast<unsigned>(st.st_mode & 0777));
            return false;
        }
    }
#endif
    std::string names;
    bool signer[3] = {false, false, false};
    for (int32_t i = 0; i < keys.Count; i++) {
        uint8_t kind = keys.Keys[i].Kind;
        if (!names.empty()) names += ", ";
        names += (kind == veltram::kKeyControl ? "control " : "data ") + std::to_string(keys.Keys[i].Id);
        // The first key met of each kind is its signer: data 1, data 2, control 101 gives "data 1
        // signs, data 2, control 101 signs".
        if (!signer[kind]) names += " signs";
        signer[kind] = true;
    }
    std::memset(&keys, 0, sizeof keys);
    std::snprintf(ids, idsSize, "%s (%s)", path, names.empty() ? "no keys" : names.c_str());
    return true;
}

// Loads the key set, or for `new` makes sure there is no file, then changes the set in memory and
// writes it once at the end. An action refused on the way leaves the file untouched.
int RunKey(const Args& args) {
    if (args.positionalCount != 2)
        return Usage(args, "give an action (new, next, promote or retire) and a key file");
    std::string action = args.positional[0];
    const char* path = args.positional[1];
    bool control = Given(args, "control");
    if (action != "new" && action != "next" && action != "promote" && action != "retire")
        return Usage(args, "the action is new, next, promote or retire");

    KeyFileText keys{};
    if (action != "new") {
        std::string text;
        bool missing = false;
        if (!ReadWhole(path, &text, &missing)) {
            std::fprintf(stderr, "veltram key: %s %s\n", path,
                         missing ? "does not exist" : "cannot be read");
            return kFailed;
        }
        int32_t bad = veltram::ParseKeyFile(text.data(), static_cast<int32_t>(text.size()), &keys);
        if (bad != 0) {
            std::fprintf(stderr, "veltram key: %s: %s\n", path,
                         bad < 0 ? "too many keys" : ("line " + std::to_string(bad) + " is no key").c_str());
            return kFailed;
        }
        // A control key in the file overrides a missing --control: the action then works on the
        // control keys, and the file is written with mode 0600 on Linux.
        for (int32_t i = 0; i < keys.Count; i++)
            if (keys.Keys[i].Kind == veltram::kKeyControl) control = true;
    } else {
        std::string text;
        bool missing = false;
        // Only a file known to be missing lets `new` go on; one that exists but cannot be read is
        // refused as well, so its keys are not replaced.
        if (ReadWhole(path, &text, &missing) || !missing) {
            std::fprintf(stderr, "veltram key: %s exists: 'next' adds a key to it\n", path);
            return kFailed;
        }
    }
    uint8_t kind = control ? veltram::kKeyControl : veltram::kKeyData;
    if (action == "retire" || action == "promote") {
        // Ids grow with each key made: the lowest of a kind is the oldest,
        // the highest the newest.
        int32_t first = -1, oldest = -1, newest = -1, count = 0;
        for (int32_t i = 0; i < keys.Count; i++) {
            if (keys.Keys[i].Kind != kind) continue;
            // These three are positions in the array, not ids: `first` is the present signer,
            // which need not be the oldest after a promote.
            if (first < 0) first = i;
            if (oldest < 0 || keys.Keys[i].Id < keys.Keys[oldest].Id) oldest = i;
            if (newest < 0 || keys.Keys[i].Id > keys.Keys[newest].Id) newest = i;
            count++;
        }
        // With a single key of the kind, promote would change nothing and retire would leave no
        // key to sign or verify with.
        if (count < 2) {
            std::fprintf(stderr, "veltram key: %s has no next key to make current\n", path);
            return kFailed;
        }
        if (action == "promote") {
            // The newest key signs; the others keep verifying, so a station
            // that still signs with the old one is heard.
            KeyFileEntry promoted = keys.Keys[newest];
            // Moves the keys before the newest one place down and puts it in front: ids 1, 2, 3
            // become 3, 1, 2. Keys of the other kind in between keep their relative order, so
            // their signer stays the same.
            for (int32_t i = newest; i > first; i--) keys.Keys[i] = keys.Keys[i - 1];
            keys.Keys[first] = promoted;
            std::printf("key %u signs now; the others still verify\n", promoted.Id);
        } else {
            std::printf("retired key %u; key ", keys.Keys[oldest].Id);
            // Closes the gap and keeps the order. From 2, 1 key 1 goes and 2 still signs; from 1,
            // 2, without a promote before, key 2 becomes the signer.
            for (int32_t i = oldest; i + 1 < keys.Count; i++) keys.Keys[i] = keys.Keys[i + 1];
            keys.Count--;
            // The first remaining key of the kind is the signer; the count of at least two ensures
            // that there is one.
            for (int32_t i = 0; i < keys.Count; i++)
                if (keys.Keys[i].Kind == kind) {
                    std::printf("%u signs now\n", keys.Keys[i].Id);
                    break;
                }
        }
    } else {
        // The limit is on the whole file, data and control keys together.
        if (keys.Count == veltram::kAuthKeysPerSet) {
            std::fprintf(stderr, "veltram key: %s holds as many keys as it can\n", path);
            return kFailed;
        }
        // Ids of the data and the control key differ where they are made
        // apart: the control key counts from 101.
        uint32_t id = control ? 101 : 1;
        // Looks at keys of both kinds, so the new id is above all those in the file: ids 2, 1
        // raise it from 1 to 3. A first control key beside data keys 1 and 2 gets 101.
        for (int32_t i = 0; i < keys.Count; i++)
            if (keys.Keys[i].Id >= id) id = keys.Keys[i].Id + 1u;
        // An id is stored in one byte. The sum is made in 32 bits, so 255 + 1 shows up as 256 here
        // instead of wrapping to 0.
        if (id > 255) {
            std::fprintf(stderr, "veltram key: no key id is left in %s\n", path);
            return kFailed;
        }
        // The new key goes to the end, behind any key of its kind, so the present signer stays
        // first. Count grows only after the random bytes have arrived.
        KeyFileEntry& k = keys.Keys[keys.Count];
        k.Id = static_cast<uint8_t>(id);
        k.Kind = kind;
        if (!RandomBytes(k.Bytes, sizeof k.Bytes)) {
            std::fprintf(stderr, "veltram key: the system gave no random bytes\n");
            return kFailed;
        }
        keys.Count++;
        std::printf("%s key %u %s\n", control ? "control" : "data", id,
                    action == "new" ? "made" : "added (verifies; the first key still signs)");
    }
    std::string why;
    bool ok = WriteKeyFile(path, Format(keys), control, &why);
    // Clears the keys from memory whether or not the write succeeded; the outcome is kept in `ok`.
    std::memset(&keys, 0, sizeof keys);
    if (!ok) {
        std::fprintf(stderr, "veltram key: %s %s\n", path, why.c_str());
        return kFailed;
    }
    return OutputWritten("key") ? kDone : kFailed;
}
