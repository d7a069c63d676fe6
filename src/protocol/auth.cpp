#include "protocol/auth.h"

#include <cstdio>
#include <cstring>

#include "shared/config_store.h"
#include "shared/key_file.h"
#include "shared/notice.h"
#include "shared/os.h"
#include "shared/reason.h"
#include "shared/service_owner.h"
#include "shared/settings.h"

namespace veltram {

namespace {

// A key file is small; one that is not is no key file.
constexpr uint32_t kKeyFileMax = 4096;
constexpr uint32_t kStateFileMax = 16384;
// Ticks between two writes of the counters taken, while they move: what a
// crash of this station leaves open to a replay of its peers' current runs.
constexpr uint32_t kTakenWriteTicks = 60;
// A sender that finds every MAC handle of its key taken lets the others
// run this many times before it gives up on the packet.
constexpr int32_t kMacWaits = 100000;

uint64_t Load64(const uint8_t* p) { return Load32(p) | static_cast<uint64_t>(Load32(p + 4)) << 32; }
void Store64(uint8_t* p, uint64_t v) {
    Store32(p, static_cast<uint32_t>(v));
    Store32(p + 4, static_cast<uint32_t>(v >> 32));
}

// Time sets and net type sets steer the plant: only the control key
// speaks for them.
bool IsCommand(uint16_t type, uint16_t dest) {
    return (type == kTypeTimeSet && dest == kAllStations) ||
           (type == kTypeNetTypeSet && dest != kAllStations);
}

// Computes the MAC of `data` with one of the key's handles, taken for the
// call: false when none could be had or the library failed.
bool ComputeMac(Station* st, AuthKey* key, const uint8_t* data, uint32_t length, uint8_t out[32]) {
    for (int32_t wait = 0; wait < kMacWaits; wait++) {
        for (int i = 0; i < kAuthMacPool; i++) {
            if (key->Mac[i] == 0 || !AtomicCompareExchange(&key->Busy[i], 0u, 1u)) continue;
            bool ok = OsMacCompute(st->Os, key->Mac[i], data, length, out) == 0;
            AtomicStore(&key->Busy[i], 0u);
            return ok;
        }
        OsYieldThread(st->Os);
    }
    return false;
}

// The MAC of a sealed datagram as net `net` (0: A, 1: B) carries it: of
// its `before` bytes up to the MAC, and then the net's number, which is
// never sent. So a copy carried from one net to the other fails there: a
// host on both nets cannot make a cut net look alive with the other's
// datagrams. The byte after `before` is put back as it was.
bool NetMac(Station* st, AuthKey* key, uint8_t* datagram, int32_t before, int32_t net,
            uint8_t out[32]) {
    uint8_t kept = datagram[before];
    datagram[before] = static_cast<uint8_t>(net & 1);
    bool ok = ComputeMac(st, key, datagram, static_cast<uint32_t>(before + 1), out);
    datagram[before] = kept;
    return ok;
}

// Equal in a time that does not tell where they differ.
bool SameMac(const uint8_t* a, const uint8_t* b) {
    uint8_t d = 0;
    for (int32_t i = 0; i < kTrailerMacBytes; i++) d |= static_cast<uint8_t>(a[i] ^ b[i]);
    return d == 0;
}

// A handle is closed once no thread computes with it: a sender of this
// process may still hold the set a reload replaced. One that stays busy
// is left open rather than pulled from under it.
void CloseSet(Station* st, AuthKeySet* set) {
    for (int32_t k = 0; k < set->Count; k++)
        for (int i = 0; i < kAuthMacPool; i++) {
            AuthKey& key = set->Keys[k];
            if (key.Mac[i] == 0) continue;
            bool taken = false;
            for (int32_t wait = 0; wait < kMacWaits && !taken; wait++) {
                taken = AtomicCompareExchange(&key.Busy[i], 0u, 1u);
                if (!taken) OsYieldThread(st->Os);
            }
            if (taken) OsMacClose(st->Os, key.Mac[i]);
            key.Mac[i] = 0;
        }
    std::memset(set, 0, sizeof *set);
    set->SignData = -1;
    set->SignControl = -1;
}

// Reads the key file named by `setting` into `set`. True when the file
// gave its keys, or when the setting is absent (`*named` false); else
// `why` says what was refused.
bool ReadKeyFile(Station* st, ConfigStore* config, const char* setting, AuthKeySet* set,
                 bool* named, char* why, int32_t whySize) {
    int32_t file = std::strcmp(setting, "Node_AuthKey") == 0 ? 0 : 1;
    char* path = st->Process->Auth.KeyPaths[file];
    static_assert(sizeof st->Process->Auth.KeyPaths[0] == SettingOf(kSetAuthKey).TextSize,
                  "a key file's path as the settings table keeps it");
    path[0] = 0;
    uint64_t* stamp = &st->Process->Auth.KeyStamps[file];
    *stamp = 0;
    *named = config->GetText(setting, path, SettingOf(kSetAuthKey).TextSize) && path[0] != 0;
    if (!*named) return true;
    // Before the read: a change made while it reads is a change the next tick sees.
    OsSecretFileStamp(st->Os, path, stamp);
    st->Process->Auth.TickStamps[file] = *stamp;
    static char text[kKeyFileMax];   // one reader at a time: the caller holds Loaded at 1
    uint32_t exposure = 0;
    int32_t n = OsSecretFileRead(st->Os, path, text, sizeof text, &exposure);
    if (n == kConfigMissing) {
        std::snprintf(why, whySize, "%s: the key file %s does not exist", setting, path);
        return false;
    }
    if (n < 0) {
        std::snprintf(why, whySize, "%s: the key file %s cannot be read", setting, path);
        return false;
    }
    if (exposure & kExposedOthers) {
        std::snprintf(why, whySize,
                      "%s: the key file %s may be read by others: it is refused (chmod o-rwx)",
                      setting, path);
        std::memset(text, 0, sizeof text);
        return false;
    }
    KeyFileText keys;
    int32_t bad = ParseKeyFile(text, n, &keys);
    std::memset(text, 0, sizeof text);
    if (bad != 0) {
        if (bad < 0)
            std::snprintf(why, whySize, "%s: the key file %s holds more than %d keys", setting,
                          path, kAuthKeysPerSet);
        else
            std::snprintf(why, whySize, "%s: line %d of the key file %s is no key", setting, bad,
                          path);
        return false;
    }
    for (int32_t i = 0; i < keys.Count; i++) {
        if (keys.Keys[i].Kind == kKeyControl && (exposure & kExposedGroup)) {
            std::snprintf(why, whySize,
                          "%s: the key file %s holds a control key and its group may read it: it "
                          "is refused (chmod 600)",
                          setting, path);
            std::memset(&keys, 0, sizeof keys);
            return false;
        }
    }
    for (int32_t i = 0; i < keys.Count; i++) {
        for (int32_t k = 0; k < set->Count; k++)
            if (set->Keys[k].Id == keys.Keys[i].Id) {
                std::snprintf(why, whySize, "%s: key id %u of %s is also another file's", setting,
                              keys.Keys[i].Id, path);
                std::memset(&keys, 0, sizeof keys);
                return false;
            }
        if (set->Count == kAuthKeysPerSet) {
            std::snprintf(why, whySize, "more than %d keys in all", kAuthKeysPerSet);
            std::memset(&keys, 0, sizeof keys);
            return false;
        }
        AuthKey& key = set->Keys[set->Count];
        key.Id = keys.Keys[i].Id;
        key.Kind = keys.Keys[i].Kind;
        std::memcpy(key.Bytes, keys.Keys[i].Bytes, kAuthKeyBytes);
        for (int m = 0; m < kAuthMacPool; m++) {
            if (OsMacOpen(st->Os, key.Bytes, kAuthKeyBytes, &key.Mac[m]) != 0) {
                set->Count++;
                std::snprintf(why, whySize,
                              "the crypto library (libgcrypt) could not be loaded or refused the "
                              "key");
                std::memset(&keys, 0, sizeof keys);
                return false;
            }
        }
        if (key.Kind == kKeyData && set->SignData < 0) set->SignData = set->Count;
        if (key.Kind == kKeyControl && set->SignControl < 0) set->SignControl = set->Count;
        set->Count++;
    }
    std::memset(&keys, 0, sizeof keys);
    return true;
}

// Fills `set` from Node_AuthKey (the data key, which the station's group
// may read) and Node_AuthControlKey (the control key, the station's user
// only). False when a named file was refused, or no data key is named;
// `why` then says so. A process that cannot read the control key (a
// group member) does without: its time sets go out with the data key and
// are refused where the control key is required.
bool LoadKeys(Station* st, AuthKeySet* set, bool needControl, char* why, int32_t whySize,
              char* controlWhy, int32_t controlWhySize) {
    CloseSet(st, set);
    ConfigStore config(st->Os);
    // Both paths as read, also where the data key's refusal ends it here.
    char* controlPath = st->Process->Auth.KeyPaths[1];
    controlPath[0] = 0;
    config.GetText("Node_AuthControlKey", controlPath, SettingOf(kSetAuthControlKey).TextSize);
    bool named = false;
    if (!ReadKeyFile(st, &config, "Node_AuthKey", set, &named, why, whySize)) {
        CloseSet(st, set);
        return false;
    }
    if (!named || set->SignData < 0) {
        std::snprintf(why, whySize, named ? "Node_AuthKey: the key file holds no data key"
                                          : "Node_AuthKey names no key file");
        CloseSet(st, set);
        return false;
    }
    if (!ReadKeyFile(st, &config, "Node_AuthControlKey", set, &named, controlWhy,
                     controlWhySize)) {
        // What was read of it is dropped; the data keys stay.
        for (int32_t k = set->Count - 1; k >= 0 && set->Keys[k].Kind == kKeyControl; k--) {
            for (int i = 0; i < kAuthMacPool; i++)
                if (set->Keys[k].Mac[i] != 0) OsMacClose(st->Os, set->Keys[k].Mac[i]);
            std::memset(&set->Keys[k], 0, sizeof set->Keys[k]);
            set->Count--;
        }
        set->SignControl = -1;
        if (needControl) {
            std::snprintf(why, whySize, "%s", controlWhy);
            CloseSet(st, set);
            return false;
        }
    }
    return true;
}

// Seconds since 2026-01-01 by the local clock: a floor for a run, so that
// a lost state file still gives a run newer than the last while the clock
// is right. 0 for a clock before then.
uint32_t ClockRun(Station* st) {
    SystemTime t{};
    OsGetLocalTime(st->Os, &t);
    if (t.Year < 2026 || t.Month < 1 || t.Month > 12 || t.Day < 1) return 0;
    // Days from the civil date (proleptic Gregorian).
    int64_t y = t.Year - (t.Month <= 2 ? 1 : 0);
    int64_t era = y / 400;
    int64_t yoe = y - era * 400;
    int64_t mp = (t.Month + 9) % 12;
    int64_t doy = (153 * mp + 2) / 5 + t.Day - 1;
    int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    int64_t days = era * 146097 + doe - 719468;
    int64_t since = (days - 20454) * 86400 + t.Hour * 3600 + t.Minute * 60 + t.Second;
    return since > 0 && since < 0xFFFFFFF0 ? static_cast<uint32_t>(since) : 0;
}

// The highest counter this process's windows took of each source's newest
// run, on either net, beside what the state file said of that run at the
// start: the floor a restarted station judges that run by.
void NoteTaken(Station* st, StateFileText* state) {
    AuthProcess& p = st->Process->Auth;
    for (int32_t i = 0; i < kSourceNodes; i++) {
        uint32_t run = state->Heard[i];
        if (run == 0) continue;
        bool any = p.FloorRun[i] == run;
        uint64_t highest = any ? p.Floor[i] : 0;
        for (int32_t net = 0; net < 2; net++) {
            const AuthWindow& w = p.Windows[i][net];
            if (w.Run != run || !w.Heard) continue;
            if (!any || w.Highest > highest) highest = w.Highest;
            any = true;
        }
        if (!any) continue;
        state->TakenRun[i] = run;
        state->Taken[i] = highest;
    }
}

bool WriteState(Station* st) {
    AuthShared& a = st->Shared->Auth;
    StateFileText state{};
    state.Run = AtomicLoad(&a.Run);
    for (int32_t i = 0; i < kSourceNodes; i++) state.Heard[i] = AtomicLoad(&a.NewestRun[i]);
    NoteTaken(st, &state);
    char text[kStateFileMax];
    int32_t n = FormatStateFile(text, sizeof text, state);
    return n > 0 && OsStateWrite(st->Os, text, static_cast<uint32_t>(n)) == 0;
}

void Publish(Station* st, const AuthKeySet& set) {
    AuthShared& a = st->Shared->Auth;
    uint32_t n = static_cast<uint32_t>(set.Count);
    for (uint32_t i = 0; i < kAuthKeysPerSet; i++) {
        a.KeyIds[i] = i < n ? set.Keys[i].Id : 0;
        a.KeyKinds[i] = i < n ? set.Keys[i].Kind : 0;
    }
    uint32_t sign = 0;
    if (set.SignData >= 0) sign |= set.Keys[set.SignData].Id;
    if (set.SignControl >= 0) sign |= static_cast<uint32_t>(set.Keys[set.SignControl].Id) << 8;
    a.SignIds = sign;
    AtomicStore(&a.KeyCount, n);
}

AuthKey* FindKey(AuthKeySet* set, uint8_t id) {
    for (int32_t k = 0; k < set->Count; k++)
        if (set->Keys[k].Id == id) return &set->Keys[k];
    return nullptr;
}

// Notes the form a source's datagram came in; the service thread alone
// writes. `unsay` clears the other form: a peer that changed its mode.
void NoteForm(AuthShared* a, uint16_t source, bool sealed, bool unsay) {
    if (source >= kSourceNodes) return;
    uint32_t word = source / 32u;
    uint32_t bit = 1u << (source % 32u);
    uint32_t* on = sealed ? &a->SealedFrom[word] : &a->PlainFrom[word];
    uint32_t* off = sealed ? &a->PlainFrom[word] : &a->SealedFrom[word];
    if (!(AtomicLoad(on) & bit)) AtomicStore(on, AtomicLoad(on) | bit);
    if (unsay && (AtomicLoad(off) & bit)) AtomicStore(off, AtomicLoad(off) & ~bit);
}

// A datagram dropped here: the counter is the caller's, the time this.
void NoteDrop(Station* st, int32_t countNet) {
    AuthShared& a = st->Shared->Auth;
    AtomicStore(&a.LastDropMs[countNet], OsMonotonicMilliseconds(st->Os));
    AtomicStore(&a.DropSeen[countNet], 1u);
}

// The window of one source on one net: true when `counter` is new there.
bool TakeCounter(AuthWindow* w, uint64_t counter) {
    auto bit = [](uint64_t n) { return uint64_t{1} << (n % 64); };
    auto word = [w](uint64_t n) -> uint64_t& { return w->Seen[(n / 64) % kAuthWindowWords]; };
    if (!w->Heard) {
        std::memset(w->Seen, 0, sizeof w->Seen);
        w->Heard = 1;
        w->Highest = counter;
        word(counter) |= bit(counter);
        return true;
    }
    if (counter > w->Highest) {
        uint64_t ahead = counter - w->Highest;
        if (ahead >= static_cast<uint64_t>(kAuthWindowBits)) {
            std::memset(w->Seen, 0, sizeof w->Seen);
        } else {
            for (uint64_t n = w->Highest + 1; n <= counter; n++) word(n) &= ~bit(n);
        }
        w->Highest = counter;
        word(counter) |= bit(counter);
        return true;
    }
    if (w->Highest - counter >= static_cast<uint64_t>(kAuthWindowBits)) return false;
    if (word(counter) & bit(counter)) return false;
    word(counter) |= bit(counter);
    return true;
}

}  // namespace

void EnsureAuthKeys(Station* st) {
    AuthProcess& p = st->Process->Auth;
    // Read once, and again whenever the service has started since: a
    // rotated file reaches every process with the next start of the service.
    // And again when the owner took a changed key file without a restart.
    uint32_t generation = AtomicLoad(&st->Shared->ServiceGeneration);
    uint32_t keys = SteeringKeyGeneration(st);
    uint32_t loaded = AtomicLoad(&p.Loaded);
    if (loaded == 2 && AtomicLoad(&p.Generation) == generation &&
        AtomicLoad(&p.KeyGeneration) == keys)
        return;
    if (loaded != 1 && AtomicCompareExchange(&p.Loaded, loaded, 1u)) {
        char why[400] = {};
        char controlWhy[400] = {};
        // The set not in use: a sender still on the other keeps its handle.
        uint32_t active = AtomicLoad(&p.Active) & 1u;
        uint32_t next = loaded == 2 ? 1u - active : 0u;
        AuthKeySet* set = &p.Sets[next];
        // A group member cannot read the control key, by design: not said.
        bool ok = LoadKeys(st, set, false, why, sizeof why, controlWhy, sizeof controlWhy);
        // A file refused at a reload leaves the keys this process signs
        // with, as it leaves the owner's; a new start reads afresh.
        bool keep = !ok && loaded == 2 && AtomicLoad(&p.Generation) == generation &&
                    p.Sets[active].SignData >= 0;
        if (!ok && !keep && AtomicLoad(&p.Told) == 0) {
            AtomicStore(&p.Told, 1u);
            Notice(st, "%s: this process sends its datagrams unauthenticated", why);
        }
        AtomicStore(&p.Generation, generation);
        AtomicStore(&p.KeyGeneration, keys);
        if (!keep) AtomicStore(&p.Active, next);
        AtomicStore(&p.Loaded, 2u);
        return;
    }
    // Another thread reads them: a file read, a moment.
    for (int32_t i = 0; i < kMacWaits && AtomicLoad(&p.Loaded) == 1; i++) OsYieldThread(st->Os);
}

namespace {

// What this station took of a source's run before its stop is taken as
// seen: the windows of that run start at the counter it reached, so a
// recording of it up to there is a repeat, also in a new process.
void SeedWindows(Station* st, const StateFileText& state) {
    AuthShared& a = st->Shared->Auth;
    AuthProcess& p = st->Process->Auth;
    for (int32_t i = 0; i < kSourceNodes; i++) {
        uint32_t run = state.TakenRun[i];
        if (run == 0 || run != AtomicLoad(&a.NewestRun[i])) continue;
        p.FloorRun[i] = run;
        p.Floor[i] = state.Taken[i];
        for (int32_t net = 0; net < 2; net++) {
            AuthWindow& w = p.Windows[i][net];
            if (w.Run == run && w.Heard && w.Highest >= state.Taken[i]) continue;
            w.Run = run;
            w.Heard = 1;
            w.Highest = state.Taken[i];
            std::memset(w.Seen, 0xFF, sizeof w.Seen);
        }
    }
}

}  // namespace

int32_t StartAuth(Station* st) {
    AuthShared& a = st->Shared->Auth;
    AuthProcess& p = st->Process->Auth;
    ConfigStore config(st->Os);
    char* text = a.ModeText;
    static_assert(sizeof a.ModeText == SettingOf(kSetAuth).TextSize, "Node_Auth as the table keeps it");
    std::snprintf(text, sizeof a.ModeText, "%s", SettingOf(kSetAuth).DefaultText);
    config.GetText(SettingOf(kSetAuth).Key, text, sizeof a.ModeText);
    uint32_t mode = kAuthOff;
    if (!ParseAuthMode(text, &mode)) {
        // A misspelt "require" must not leave the plant open: nothing starts.
        Notice(st, "Node_Auth=%s is not off, accept, send or require: the service does not start",
               text);
        return VELTRAM_E_AUTH_KEY;
    }
    std::memset(p.Windows, 0, sizeof p.Windows);
    std::memset(a.Drops, 0, sizeof a.Drops);
    std::memset(a.SealedFrom, 0, sizeof a.SealedFrom);
    std::memset(a.PlainFrom, 0, sizeof a.PlainFrom);
    std::memset(a.DropSeen, 0, sizeof a.DropSeen);
    AtomicStore(&a.KeyReloads, 0u);
    AtomicStore(&a.KeyRefusals, 0u);
    AtomicStore(&a.KeyRefusedNow, 0u);
    AtomicStore(&a.Mode, mode);
    if (mode == kAuthOff) return 0;

    // The keys are read afresh at every start (a rotated file is taken):
    // into the set not in use, so that a sender still on the other keeps
    // its handle. The set replaced is two starts old.
    char why[400] = {};
    uint32_t next = 0;
    if (!AtomicCompareExchange(&p.Loaded, 0u, 1u)) {
        // Read before, or being read by a sender of this process now.
        for (int32_t i = 0; i < kMacWaits; i++) {
            if (AtomicCompareExchange(&p.Loaded, 2u, 1u)) break;
            OsYieldThread(st->Os);
        }
        next = 1u - (AtomicLoad(&p.Active) & 1u);
    }
    AuthKeySet* set = &p.Sets[next];
    char controlWhy[400] = {};
    bool ok = LoadKeys(st, set, mode == kAuthRequire, why, sizeof why, controlWhy,
                       sizeof controlWhy);
    if (!ok && mode == kAuthRequire) {
        AtomicFetchAdd(&a.KeyRefusals, 1u);
        AtomicStore(&a.KeyRefusedNow, 1u);
        Notice(st, "Node_Auth=require: %s: the service does not start", why);
        AtomicStore(&a.Mode, static_cast<uint32_t>(kAuthOff));
        AtomicStore(&p.Loaded, 2u);
        Publish(st, *set);
        return VELTRAM_E_AUTH_KEY;
    }
    AtomicStore(&a.KeyRefusedNow, ok && !controlWhy[0] ? 0u : 1u);
    if (!ok || controlWhy[0]) AtomicFetchAdd(&a.KeyRefusals, 1u);
    if (!ok) {
        Notice(st, "Node_Auth=%s: %s: authenticated datagrams are dropped%s", text, why,
               mode == kAuthSend ? " and this station sends plain" : "");
    }
    else if (controlWhy[0])
        Notice(st, "Node_Auth=%s: %s: time sets and net type sets are neither sent nor taken "
                   "with the control key",
               text, controlWhy);
    AtomicStore(&p.Generation, AtomicLoad(&st->Shared->ServiceGeneration));
    AtomicStore(&p.KeyGeneration, SteeringKeyGeneration(st));
    AtomicStore(&p.Active, next);
    AtomicStore(&p.Loaded, 2u);
    Publish(st, *set);

    // The runs: this computer's own, once per shared state, and the newest
    // of every source this station heard before, also in an earlier life.
    StateFileText state{};
    static char stateText[kStateFileMax];
    int32_t n = OsStateRead(st->Os, stateText, sizeof stateText);
    if (n > 0) ParseStateFile(stateText, n, &state);
    if (!AtomicLoad(&a.RunsRead)) {
        for (int32_t i = 0; i < kSourceNodes; i++)
            if (state.Heard[i] > AtomicLoad(&a.NewestRun[i])) AtomicStore(&a.NewestRun[i], state.Heard[i]);
        AtomicStore(&a.RunsRead, 1u);
    }
    SeedWindows(st, state);
    if (AtomicLoad(&a.Run) == 0) {
        uint32_t run = state.Run + 1;
        uint32_t floor = ClockRun(st);
        if (floor > run) run = floor;
        if (run == 0) run = 1;
        AtomicStore(&a.Counter, uint64_t{0});
        AtomicStore(&a.Run, run);
        if (!WriteState(st))
            Notice(st, "The station's run %u could not be written to its state file: a restart "
                       "takes its run from the clock",
                   run);
    }
    return 0;
}

int32_t SealDatagram(Station* st, const uint8_t* packet, int32_t length, uint8_t* out,
                     int32_t net, uint8_t* otherNetMac) {
    AuthShared& a = st->Shared->Auth;
    uint32_t mode = AtomicLoad(&a.Mode);
    if (mode < kAuthSend || length < kHeaderSize || length > kDatagramMax) return 0;
    uint32_t run = AtomicLoad(&a.Run);
    if (run == 0) return 0;
    EnsureAuthKeys(st);
    AuthProcess& p = st->Process->Auth;
    AuthKeySet* set = &p.Sets[AtomicLoad(&p.Active) & 1];
    uint16_t type = Load16(packet + kOffPacketType);
    uint16_t dest = Load16(packet + kOffDestNode);
    if (AtomicLoad(&st->Shared->NetType) == 0) dest = static_cast<uint16_t>(dest - kNodeOffset);
    int32_t k = set->SignData;
    if (IsCommand(type, dest) && set->SignControl >= 0) k = set->SignControl;
    if (k < 0) return 0;
    AuthKey* key = &set->Keys[k];
    std::memcpy(out, packet, static_cast<size_t>(length));
    uint8_t* t = out + length;
    t[0] = key->Id;
    t[1] = kTrailerForm;
    Store32(t + kTrailerOffRun, run);
    Store64(t + kTrailerOffCounter, AtomicFetchAdd(&a.Counter, uint64_t{1}));
    uint8_t mac[32];
    if (otherNetMac) {
        if (!NetMac(st, key, out, length + kTrailerOffMac, 1 - (net & 1), mac)) return -1;
        std::memcpy(otherNetMac, mac, kTrailerMacBytes);
    }
    if (!NetMac(st, key, out, length + kTrailerOffMac, net, mac)) return -1;
    std::memcpy(t + kTrailerOffMac, mac, kTrailerMacBytes);
    return length + kTrailerSize;
}

int32_t UnsealedLength(Station* st, int32_t countNet, uint8_t* buffer, int32_t length) {
    AuthShared& a = st->Shared->Auth;
    uint32_t mode = AtomicLoad(&a.Mode);
    bool longer = length > kDatagramMax;
    if (length >= kHeaderSize && mode == kAuthOff) {
        // Dropped by its length below, as the plain protocol drops it; but
        // the source sends sealed, and check names a peer whose mode differs.
        int32_t plain = kHeaderSize + Load16(buffer + kOffDataLength);
        if (length == plain + kTrailerSize && buffer[plain + 1] == kTrailerForm) {
            uint16_t source = Load16(buffer + kOffSourceNode);
            if (AtomicLoad(&st->Shared->NetType) == 0) source = static_cast<uint16_t>(source - kNodeOffset);
            NoteForm(&a, source, true, true);
        }
    }
    if (length >= kHeaderSize && mode != kAuthOff) {
        int32_t plain = kHeaderSize + Load16(buffer + kOffDataLength);
        if (length == plain + kTrailerSize && buffer[plain + 1] == kTrailerForm) {
            // The MAC is of the bytes as they came, before the decode
            // makes the node numbers plain in the buffer.
            AuthCounters& drops = a.Drops[countNet];
            AuthProcess& p = st->Process->Auth;
            AuthKey* key = FindKey(&p.Sets[AtomicLoad(&p.Active) & 1], buffer[plain]);
            if (!key) {
                drops.UnknownKey++;
                NoteDrop(st, countNet);
                return -1;
            }
            uint8_t mac[32];
            if (!NetMac(st, key, buffer, plain + kTrailerOffMac, countNet, mac) ||
                !SameMac(mac, buffer + plain + kTrailerOffMac)) {
                drops.BadMac++;
                NoteDrop(st, countNet);
                return -1;
            }
            return plain;
        }
    }
    if (longer) {
        // As long as a receive buffer of the plain protocol: never read.
        st->Shared->Counters.Guards[countNet].OverLong++;
        return -1;
    }
    return length;
}

bool AdmitDatagram(Station* st, int32_t countNet, const PacketHeader& h, uint8_t* buffer,
                   int32_t unsealed, int32_t length) {
    AuthShared& a = st->Shared->Auth;
    AuthCounters& drops = a.Drops[countNet];
    uint32_t mode = AtomicLoad(&a.Mode);
    // Under require, a plain datagram may be anyone's under the node's
    // number: it never unsays that the node was heard authenticated.
    bool sealed = length != unsealed;
    NoteForm(&a, h.SourceNode, sealed, sealed || mode != kAuthRequire);
    if (!sealed) {
        if (mode == kAuthRequire) {
            drops.Plain++;
            NoteDrop(st, countNet);
            return false;
        }
        return true;
    }
    // Its key and MAC were found good before the decode.
    const uint8_t* t = buffer + unsealed;
    AuthProcess& p = st->Process->Auth;
    AuthKey* key = FindKey(&p.Sets[AtomicLoad(&p.Active) & 1], t[0]);
    if (!key) return false;
    if (mode == kAuthRequire && IsCommand(h.PacketType, h.DestNode) && key->Kind != kKeyControl) {
        drops.NotControl++;
        NoteDrop(st, countNet);
        return false;
    }
    uint32_t run = Load32(t + kTrailerOffRun);
    uint64_t counter = Load64(t + kTrailerOffCounter);
    uint16_t source = h.SourceNode;   // below 128: the decode refused the rest
    uint32_t newest = AtomicLoad(&a.NewestRun[source]);
    if (run < newest) {
        drops.OldRun++;
        NoteDrop(st, countNet);
        return false;
    }
    AuthWindow* windows = p.Windows[source];
    if (run > newest) {
        // A fresh start of that computer: its earlier runs are over, on
        // both nets, and the state file learns it at the next tick.
        AtomicStore(&a.NewestRun[source], run);
        AtomicStore(&a.RunsChanged, 1u);
        std::memset(windows, 0, sizeof p.Windows[source]);
    }
    AuthWindow* w = &windows[countNet];
    if (w->Run != run) {
        std::memset(w, 0, sizeof *w);
        w->Run = run;
    }
    if (!TakeCounter(w, counter)) {
        drops.Replayed++;
        NoteDrop(st, countNet);
        return false;
    }
    // What follows reads the bytes beyond DataLength as zeros.
    std::memset(buffer + unsealed, 0, kTrailerSize);
    drops.Accepted++;
    return true;
}

void EndAuth(Station* st) {
    AuthProcess& p = st->Process->Auth;
    if (AtomicLoad(&p.Loaded) != 2) return;
    CloseSet(st, &p.Sets[0]);
    CloseSet(st, &p.Sets[1]);
    AtomicStore(&p.Loaded, 0u);
}

namespace {

bool KeyFilesChanged(Station* st) {
    AuthProcess& p = st->Process->Auth;
    bool changed = false, still = true;
    for (int32_t f = 0; f < 2; f++) {
        if (!p.KeyPaths[f][0]) continue;
        uint64_t now = 0;
        OsSecretFileStamp(st->Os, p.KeyPaths[f], &now);   // 0 while it is missing
        if (now != p.TickStamps[f]) still = false;
        p.TickStamps[f] = now;
        if (now != p.KeyStamps[f]) changed = true;
    }
    return changed && still;
}

}  // namespace

int32_t ReloadAuthKeys(Station* st) {
    AuthShared& a = st->Shared->Auth;
    AuthProcess& p = st->Process->Auth;
    uint32_t mode = AtomicLoad(&a.Mode);
    if (mode == kAuthOff || st->Process->ServiceClaim == 0) return 0;
    // A sender of this process reads now: the next tick tries again.
    if (!AtomicCompareExchange(&p.Loaded, 2u, 1u)) return 0;
    uint32_t active = AtomicLoad(&p.Active) & 1u;
    AuthKeySet* set = &p.Sets[1u - active];
    char why[400] = {};
    char controlWhy[400] = {};
    bool ok = LoadKeys(st, set, false, why, sizeof why, controlWhy, sizeof controlWhy);
    // A control key named but refused is a refused file too: the keys in
    // use, control key and all, stay.
    if (ok && controlWhy[0]) {
        ok = false;
        std::snprintf(why, sizeof why, "%s", controlWhy);
        CloseSet(st, set);
    }
    if (!ok) {
        AtomicStore(&p.Loaded, 2u);
        AtomicFetchAdd(&a.KeyRefusals, 1u);
        AtomicStore(&a.KeyRefusedNow, 1u);
        Notice(st, "Node_Auth=%s: a changed key file is refused: %s: the keys in use are kept",
               a.ModeText, why);
        return VELTRAM_E_AUTH_KEY;
    }
    AtomicStore(&p.Active, 1u - active);
    AtomicStore(&p.KeyGeneration, SteeringKeyGeneration(st) + 1u);
    PublishKeyGeneration(st);
    AtomicStore(&p.Loaded, 2u);
    Publish(st, *set);
    AtomicFetchAdd(&a.KeyReloads, 1u);
    AtomicStore(&a.KeyRefusedNow, 0u);
    char ids[80] = "";
    int32_t used = 0;
    for (int32_t k = 0; k < set->Count && used < static_cast<int32_t>(sizeof ids) - 8; k++)
        used += std::snprintf(ids + used, sizeof ids - used, "%s%u", k ? ", " : "", set->Keys[k].Id);
    Notice(st, "Node_Auth=%s: the key files were read again without a restart: keys %s, key %u signs",
           a.ModeText, ids, set->Keys[set->SignData].Id);
    return 0;
}

void AuthTick(Station* st) {
    AuthShared& a = st->Shared->Auth;
    AuthProcess& p = st->Process->Auth;
    if (AtomicLoad(&a.Mode) == kAuthOff) return;
    if (KeyFilesChanged(st)) ReloadAuthKeys(st);
    // The counters taken go to the state file now and then, and at the
    // stop (SaveAuthState), not at each datagram.
    if (++p.TicksSinceWrite >= kTakenWriteTicks) AtomicStore(&a.RunsChanged, 1u);
    if (!AtomicLoad(&a.RunsChanged)) return;
    AtomicStore(&a.RunsChanged, 0u);
    p.TicksSinceWrite = 0;
    if (!WriteState(st)) AtomicStore(&a.RunsChanged, 1u);
}

void SaveAuthState(Station* st) {
    AuthShared& a = st->Shared->Auth;
    if (AtomicLoad(&a.Mode) == kAuthOff || AtomicLoad(&st->Process->Auth.Loaded) != 2) return;
    if (AtomicLoad(&a.Run) == 0) return;
    WriteState(st);
}

}  // namespace veltram
