/*
 * Exercises the configuration store against real files in scratch folders. Most tests write a
 * config.json, open it through load, and then look at two things: the record that Get returns and
 * the file that Load has already rewritten. The file is inspected with the external tools jq and
 * sha256sum, so the expected values do not come from the code under test alone. Folder listings
 * show whether a broken file was set aside or a temporary file left behind. The last tests cover
 * copying, concurrent updates, the template fallbacks and the identifier helpers.
 */
#include "internal/desktop/core/config.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "internal/base/time.h"
#include "tests/support/tool.h"

namespace desktop {
namespace {

using testsupport::ReadFile;
using testsupport::RunTool;
using testsupport::ScratchDir;
using testsupport::ShellQuote;
using testsupport::WriteFile;

// Padded with blanks and a newline and written in upper case, so the derivation matches the
// expected hash only if it both trims and lower-cases.
const char* kMachine = "  4C4C4544-0042-3510-8051-B4C04F4E4D32\n";

// Gives jq's raw output with its final newline, which is why the expected strings end in "\n". A
// failing filter is recorded as a test failure, but its output is still returned.
std::string jq(const std::string& filter, const std::string& file) {
  auto r = RunTool("jq -r " + ShellQuote(filter) + " " + ShellQuote(file));
  EXPECT_EQ(r.exitCode, 0) << r.output;
  return r.output;
}

// Names only, one level deep. They are sorted because a directory iterator promises no order, and
// the callers compare whole lists.
std::vector<std::string> filesIn(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Returns null after recording the error when Load fails, so callers check the pointer with
// ASSERT_TRUE before they use it.
std::shared_ptr<ConfigStore> load(const std::string& dir, const std::string& machine = kMachine,
                                  std::shared_ptr<base::Clock> clock = nullptr) {
  auto s = ConfigStore::Load(dir, machine, clock);
  EXPECT_TRUE(s.ok()) << s.error().Message();
  return s.ok() ? *s : nullptr;
}

TEST(Config, FirstStartWritesEveryAlwaysWrittenKeyInOrder) {
  // Two missing levels, so Load has to create the whole chain and not just the last folder.
  const std::string dir = ScratchDir("config-first") + "/data/sub";
  auto store = load(dir);
  ASSERT_TRUE(store);
  const std::string file = dir + "/config.json";
  // keys_unsorted keeps the order of the file, where keys would sort it and hide a misplaced key.
  // Keys that are omitted while empty, such as savedPins and session, must not appear.
  EXPECT_EQ(jq("keys_unsorted | join(\",\")", file),
            "deviceId,outputDir,autoConvert,compress,compressQuality,cert,defaultTemplate,templates,useTsa,tsaUrl,"
            "reason,location,nameSuffix,background,expiryReminder,autoSignPerDay,clock,welcomed,receiveSince\n");
  EXPECT_EQ(jq(".clock | keys_unsorted | join(\",\")", file), "offset,measuredAt,source,lastLocal\n");
  // An unset time is written as year 1 and not left out, so both times show up here.
  EXPECT_EQ(jq("[.clock.measuredAt, .receiveSince, .templates[0].id, .templates[0].name, .nameSuffix,"
               " (.compressQuality|tostring), (.autoSignPerDay|tostring)] | join(\"|\")",
               file),
            "0001-01-01T00:00:00Z|0001-01-01T00:00:00Z|mac-dinh|Mẫu mặc định|_signed|80|50\n");
  // Two-blank indentation, as written.
  EXPECT_EQ(ReadFile(file).substr(0, 15), "{\n  \"deviceId\":");

  // The device id is the SHA-256 derivation of the trimmed, lower-cased machine id.
  // (No backslash in the command: the Windows build's tool runner passes them on doubled.)
  auto r = RunTool(
      "{ printf 'Kestrova/machine/v1'; head -c 1 /dev/zero; printf '%s' 4c4c4544-0042-3510-8051-b4c04f4e4d32; } "
      "| sha256sum | cut -c1-32");
  ASSERT_EQ(r.exitCode, 0);
  // The newline is added because cut ends its line with one.
  EXPECT_EQ(store->Get().DeviceID + "\n", r.output);
  EXPECT_EQ(deriveDeviceID("4c4c4544-0042-3510-8051-b4c04f4e4d32"), store->Get().DeviceID);
  // Blanks alone trim to nothing, so they count as no machine id and not as an id to hash.
  EXPECT_EQ(deriveDeviceID(" \t "), "");

  // Without a machine id the id is random, 32 lower-case hexadecimal digits.
  auto other = load(ScratchDir("config-nomachine"), "");
  const std::string id = other->Get().DeviceID;
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  // A random id must differ from the derived one, or the missing machine id would have been hashed
  // after all.
  EXPECT_NE(id, store->Get().DeviceID);
}

// Every file here decodes, so Load must repair it in place: the check runs on the rewritten file,
// and the folder must hold nothing but config.json.
TEST(Config, RepairsAndKeeps) {
  struct Case {
    const char* name;
    std::string file;
    std::string check;  // jq filter over the rewritten file
    // The filter's result without the newline jq adds; the comparison appends it.
    std::string want;
  };
  // Each check looks at one effect. With an empty template list, the default name "x" must turn
  // into "mac-dinh" too. In the case with the omitted keys, shareCerts is false and still written,
  // because a set optional is not empty; "update" is missing from the expected list because the
  // input does not set it.
  const std::vector<Case> cases = {
      {"empty object keeps the random id", "{}",
       ".deviceId != \"" + deriveDeviceID(kMachine) + "\" and (.deviceId|length) == 32", "true"},
      {"stored id kept", R"({"deviceId":"0123456789abcdef0123456789abcdef"})", ".deviceId",
       "0123456789abcdef0123456789abcdef"},
      {"empty id derived", R"({"deviceId":""})", ".deviceId", deriveDeviceID(kMachine)},
      {"quality 0", R"({"compressQuality":0})", ".compressQuality", "80"},
      {"quality 101", R"({"compressQuality":101})", ".compressQuality", "80"},
      {"quality kept", R"({"compressQuality":55})", ".compressQuality", "55"},
      {"per day 0", R"({"autoSignPerDay":0})", ".autoSignPerDay", "50"},
      {"empty templates", R"({"templates":[],"defaultTemplate":"x"})",
       "[.templates[].id, .defaultTemplate]|join(\",\")", "mac-dinh,mac-dinh"},
      {"user templates replace the default", R"({"templates":[{"id":"t1","name":"Của tôi","width":120.5}]})",
       "[(.templates|length), .templates[0].id, .templates[0].name, .templates[0].width]|map(tostring)|join(\",\")",
       "1,t1,Của tôi,120.5"},
      {"omitted keys written when set",
       R"({"shareCerts":false,"contactPhone":"0901","savedPins":{"AB":"c2VhbGVk"},"autoSign":{"AB":true},)"
       R"("session":"dG9r","sessionUser":{"id":"u1"},"serverUrl":"https://s.example","policy":{"payload":"cA==","sig":"cw=="},)"
       R"("expiryNotice":{"AB":"2026-01-02T03:04:05+07:00"},"autoSignLog":["2026-01-02T03:04:05.5Z"],)"
       R"("received":{"r1":{"dir":"D:/x","at":"2026-02-03T04:05:06+07:00"}},"defaultBoxes":[{"page":1}]})",
       "keys_unsorted|join(\",\")",
       "deviceId,outputDir,autoConvert,compress,compressQuality,cert,defaultTemplate,templates,defaultBoxes,useTsa,"
       "tsaUrl,reason,location,nameSuffix,background,expiryReminder,shareCerts,contactPhone,savedPins,autoSign,"
       "autoSignPerDay,session,sessionUser,serverUrl,clock,policy,expiryNotice,autoSignLog,welcomed,received,"
       "receiveSince"},
      {"times keep their offset",
       R"({"expiryNotice":{"AB":"2026-01-02T03:04:05+07:00"},"receiveSince":"2025-12-31T23:59:59.25-05:00"})",
       "[.expiryNotice.AB, .receiveSince]|join(\",\")", "2026-01-02T03:04:05+07:00,2025-12-31T23:59:59.25-05:00"},
      {"unknown keys dropped", R"({"old":1,"reason":"Duyệt"})", "[has(\"old\"), .reason]|map(tostring)|join(\",\")",
       "false,Duyệt"},
  };
  int n = 0;
  for (const Case& c : cases) {
    // The cases share the same assertion lines, so the trace is what tells which one failed.
    SCOPED_TRACE(c.name);
    // A folder for each case, numbered by n, so the listing below sees only this case's files.
    const std::string dir = ScratchDir("config-repair-" + std::to_string(n++));
    WriteFile(dir + "/config.json", c.file);
    auto store = load(dir);
    ASSERT_TRUE(store);
    EXPECT_EQ(jq(c.check, dir + "/config.json"), c.want + "\n");
    EXPECT_EQ(filesIn(dir), std::vector<std::string>{"config.json"});
  }
}

// Comparing bytes checks key order, indentation, number format, time offsets and unescaped
// Vietnamese text in one go. It works only while the sample holds values that Load does not
// repair: quality 55 lies within 1 to 100, 7 signings a day is at least 1, and the id and the
// template list are not empty.
TEST(Config, AStoredFileLoadsAsWritten) {
  // A file as the program writes it, every key set (the omitted ones too): loading and saving it
  // again gives it back byte for byte.
  const std::string written = R"({
  "deviceId": "0123456789abcdef0123456789abcdef",
  "outputDir": "D:/Tài liệu",
  "autoConvert": false,
  "compress": true,
  "compressQuality": 55,
  "cert": "AB12",
  "defaultTemplate": "t1",
  "templates": [
    {
      "id": "t1",
      "name": "Của tôi",
      "layout": "image-left",
      "showSignedBy": true,
      "signedByLabel": "Ký bởi:",
      "showOrg": true,
      "showTaxCode": false,
      "showDate": true,
      "dateLabel": "Ngày:",
      "showTime": false,
      "title": "",
      "extraText": "Số 1",
      "color": "#1FA14A",
      "font": "arial",
      "bold": true,
      "fontSize": 11.5,
      "align": "center",
      "border": false,
      "imageFile": "con-dau.png",
      "imageOpacity": 0.35,
      "width": 190,
      "height": 60,
      "nameOwnLine": true,
      "nameWidth": 80
    }
  ],
  "defaultBoxes": [
    {
      "page": 1,
      "x": 10.5
    }
  ],
  "useTsa": true,
  "tsaUrl": "http://tsa.example",
  "reason": "Duyệt",
  "location": "Hà Nội",
  "nameSuffix": "_da_ky",
  "background": true,
  "expiryReminder": false,
  "shareCerts": false,
  "contactPhone": "0901234567",
  "savedPins": {
    "AB12": "c2VhbGVk",
    "CD34": "b3RoZXI="
  },
  "autoSign": {
    "AB12": true
  },
  "autoSignPerDay": 7,
  "session": "dG9r",
  "sessionUser": {
    "id": "u1",
    "name": "A"
  },
  "serverUrl": "https://s.example",
  "clock": {
    "offset": -1500000000,
    "measuredAt": "2026-01-02T03:04:05+07:00",
    "source": "tsa",
    "lastLocal": "2026-01-02T03:05:00+07:00"
  },
  "policy": {
    "payload": "cA==",
    "sig": "cw=="
  },
  "update": {
    "version": "1.2.0"
  },
  "expiryNotice": {
    "AB12": "2026-01-02T03:04:05+07:00"
  },
  "autoSignLog": [
    "2026-01-02T03:04:05Z",
    "0001-01-01T00:00:00Z"
  ],
  "welcomed": true,
  "received": {
    "r1": {
      "dir": "D:/x",
      "at": "2026-02-03T04:05:06+07:00"
    }
  },
  "receiveSince": "2025-12-31T23:59:59-05:00"
})";
  const std::string dir = ScratchDir("config-stored");
  WriteFile(dir + "/config.json", written);
  auto store = load(dir);
  ASSERT_TRUE(store);
  EXPECT_EQ(ReadFile(dir + "/config.json"), written);
  const Config c = store->Get();
  // Compared as an optional, since a stored false must stay distinct from a key that was never
  // written.
  EXPECT_EQ(c.ShareCerts, std::optional<bool>(false));
  EXPECT_EQ(c.Templates.at(0).FontSize, 11.5);
  EXPECT_EQ(c.Clock.Offset, -1500000000);
  ASSERT_EQ(c.AutoSignLog.size(), 2u);
  // The year 1 time in the sample must come back as the zero time, not as an ordinary date.
  EXPECT_TRUE(c.AutoSignLog[1].IsZero());

  // A file of an earlier version lacks the later keys: they take their defaults, and a template
  // written before its later keys existed reads as it did then.
  const std::string older = ScratchDir("config-older");
  WriteFile(older + "/config.json",
            R"({"deviceId":"0123456789abcdef0123456789abcdef","templates":[{"id":"cu","name":"Mẫu cũ","width":190,)"
            R"("height":60,"fontSize":null}],"clock":{"offset":5},"autoSignLog":[null]})");
  // The sample also holds nulls inside known fields: a null font size reads as 0 and a null time
  // as the zero time, and neither makes the file count as broken.
  auto old = load(older);
  ASSERT_TRUE(old);
  const Config o = old->Get();
  // These come from the initial values in Config, which stay untouched because decoding replaces
  // only the keys present.
  EXPECT_TRUE(o.AutoConvert);
  EXPECT_TRUE(o.ExpiryReminder);
  EXPECT_EQ(o.NameSuffix, "_signed");
  EXPECT_EQ(o.CompressQuality, 80);
  EXPECT_EQ(o.AutoSignPerDay, 50);
  EXPECT_EQ(o.DefaultTemplate, "mac-dinh");
  EXPECT_FALSE(o.ShareCerts.has_value());
  EXPECT_TRUE(o.DefaultBoxes.is_array());
  ASSERT_EQ(o.Templates.size(), 1u);
  EXPECT_EQ(o.Templates[0].Name, "Mẫu cũ");
  EXPECT_EQ(o.Templates[0].FontSize, 0);
  EXPECT_FALSE(o.Templates[0].NameOwnLine);
  // The nested clock record is merged the same way: its offset is read and its missing keys keep
  // their initial values.
  EXPECT_EQ(o.Clock.Offset, 5);
  EXPECT_TRUE(o.Clock.MeasuredAt.IsZero());
  ASSERT_EQ(o.AutoSignLog.size(), 1u);
  EXPECT_TRUE(o.AutoSignLog[0].IsZero());
  // The expected text ends in a comma because the last joined item, the clock's source, is an
  // empty string. The three false values show that rewriting an old file does not add keys that
  // are still empty.
  EXPECT_EQ(jq("[(.templates[0]|has(\"nameWidth\")), has(\"shareCerts\"), has(\"defaultBoxes\"), .clock.source]"
               "|map(tostring)|join(\",\")",
               older + "/config.json"),
            "false,false,false,\n");
}

TEST(Config, BrokenFileIsSetAside) {
  // A fixed local time of 2026-03-04 05:06:07 at +07:00. It makes the name set aside predictable,
  // with the stamp 20260304050607, and puts both loads of a case in the same second.
  auto clock = std::make_shared<base::FakeClock>(base::Time::FromCivil(2026, 3, 4, 5, 6, 7, 0, 7 * 3600));
  // The last ones are kept records of the wrong kind and a null that is no object.
  const std::vector<std::string> broken = {"{\"reason\": \"nửa",          "not json",
                                           R"({"compress":"yes"})",       "[1,2]",
                                           R"({"templates":[{"id":5}]})", "{\"reason\":\"\xff\"}",
                                           R"({"templates":[null]})",     R"({"policy":"x"})",
                                           R"({"defaultBoxes":[1]})",     "null"};
  int n = 0;
  for (const std::string& text : broken) {
    SCOPED_TRACE(text);
    const std::string dir = ScratchDir("config-broken-" + std::to_string(n++));
    WriteFile(dir + "/config.json", text);
    auto store = load(dir, kMachine, clock);
    ASSERT_TRUE(store);
    EXPECT_EQ(filesIn(dir), (std::vector<std::string>{"config.json", "config.json.loi-20260304050607"}));
    // The file set aside must hold the original bytes, so that the user can still recover settings
    // from it.
    EXPECT_EQ(ReadFile(dir + "/config.json.loi-20260304050607"), text);
    // A broken file counts as a fresh start, so the id is derived from the machine, unlike "{}",
    // which decodes and keeps a random id.
    EXPECT_EQ(store->Get().DeviceID, deriveDeviceID(kMachine));
    // With -e, jq exits with 0 only if the file parses and its value is neither null nor false.
    EXPECT_EQ(RunTool("jq -e . " + ShellQuote(dir + "/config.json") + " >/dev/null").exitCode, 0);
    // A second broken file in the same second does not replace the first one set aside.
    WriteFile(dir + "/config.json", "again broken");
    ASSERT_TRUE(load(dir, kMachine, clock));
    EXPECT_EQ(ReadFile(dir + "/config.json.loi-20260304050607"), text);
    // The plain name is taken by the first file, and numbering starts at 2.
    EXPECT_EQ(ReadFile(dir + "/config.json.loi-20260304050607-2"), "again broken");
  }
}

TEST(Config, FailuresNeverReplaceTheUsersFile) {
  // A data folder that is a regular file cannot be created.
  const std::string base = ScratchDir("config-fail");
  WriteFile(base + "/file", "x");
  // The parent is a regular file, so creating the folder below it fails and Load gives up before
  // it reads or writes a configuration.
  EXPECT_FALSE(ConfigStore::Load(base + "/file/data", kMachine).ok());

  // config.json that cannot be read (here: a folder) is not a first start and is left alone.
  std::filesystem::create_directories(base + "/d1/config.json");
  // Reading a folder fails with an error other than "not found". Were it taken for a missing file,
  // Load would go on to write defaults over the path.
  auto r = ConfigStore::Load(base + "/d1", kMachine);
  EXPECT_FALSE(r.ok());
  EXPECT_TRUE(std::filesystem::is_directory(base + "/d1/config.json"));

  // A save that fails is reported and the file on disk stays whole; the change goes back, unless
  // it is one that must hold for the run.
  const std::string dir = base + "/d2";
  auto store = load(dir);
  ASSERT_TRUE(store);
  // An Error is true when it holds a failure, so ASSERT_FALSE here means that the save worked.
  ASSERT_FALSE(store->Update([](Config& c) { c.Reason = "trước"; }));
  const std::string before = ReadFile(dir + "/config.json");
  // Make the rename impossible: the folder's temporary files cannot replace a non-empty folder.
  std::filesystem::remove(dir + "/config.json");
  std::filesystem::create_directories(dir + "/config.json/keep");
  // The save must fail, and the next line shows that the record is back at the value last saved.
  EXPECT_TRUE(store->Update([](Config& c) { c.Reason = "sau"; }));
  EXPECT_EQ(store->Get().Reason, "trước");
  EXPECT_TRUE(store->UpdateHeld([](Config& c) { c.Location = "giữ"; }));
  // UpdateHeld met the same failed save, yet its change stays in the live record.
  EXPECT_EQ(store->Get().Location, "giữ");
  std::filesystem::remove_all(dir + "/config.json");
  EXPECT_EQ(filesIn(dir), std::vector<std::string>{});  // no temporary left behind
  WriteFile(dir + "/config.json", before);
  // The empty change still saves the whole live record. The file was just put back to its old text
  // without a location, so finding "giữ" there afterwards proves that the held change was kept in
  // memory and written now, while "sau" is gone for good.
  ASSERT_FALSE(store->Update([](Config&) {}));
  EXPECT_EQ(jq("[.reason, .location] | join(\",\")", dir + "/config.json"), "trước,giữ\n");
}

// Changes a map, the length of a vector and a string inside an element, so a copy that shared any
// of the three with the store would show up in the second Get.
TEST(Config, GetIsAPrivateCopy) {
  auto store = load(ScratchDir("config-copy"));
  Config c = store->Get();
  c.SavedPins["AB"] = "x";
  c.Templates.push_back(sigappear::Template{});
  c.Templates[0].Name = "đổi";
  const Config again = store->Get();
  EXPECT_TRUE(again.SavedPins.empty());
  EXPECT_EQ(again.Templates.size(), 1u);
  EXPECT_EQ(again.Templates[0].Name, "Mẫu mặc định");
}

TEST(Config, UpdatesAndReadsFromManyThreads) {
  // The pages, the jobs and the inbox change and read the record at once: every change lands,
  // each read is a whole record, and the file holds the last one.
  const std::string dir = ScratchDir("config-threads");
  auto store = load(dir);
  // 4 writers with 20 updates each add 80 to the starting 50, so the final count must be 130. A
  // lost update would leave it lower.
  constexpr int kWriters = 4, kEach = 20;
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    // w is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, w] {
      for (int i = 0; i < kEach; ++i) {
        // Each update sets two fields that must agree: after the count goes from 50 to 51, the
        // phone reads "51". The reader relies on this pair to notice a record caught halfway
        // through a change.
        EXPECT_FALSE(store->Update([&](Config& c) {
          ++c.AutoSignPerDay;
          c.SavedPins["T" + std::to_string(w)] = std::to_string(i);
          c.ContactPhone = std::to_string(c.AutoSignPerDay);
        }));
      }
    });
  }
  std::thread reader([&] {
    while (!done) {
      const Config c = store->Get();
      // Before the first update the count is 50 and the phone still empty, so that state is whole
      // as well. Anything else must show the same number in both fields.
      if (c.ContactPhone != (c.AutoSignPerDay == 50 ? "" : std::to_string(c.AutoSignPerDay))) ++torn;
    }
  });
  // The writers are joined before done is set, so the reader keeps polling until the last update
  // has landed.
  for (auto& t : threads) t.join();
  done = true;
  reader.join();
  EXPECT_EQ(torn, 0);
  const Config last = store->Get();
  EXPECT_EQ(last.AutoSignPerDay, 50 + kWriters * kEach);
  // Each writer has its own key, which must end at "19", the last value of i.
  for (int w = 0; w < kWriters; ++w) EXPECT_EQ(last.SavedPins.at("T" + std::to_string(w)), std::to_string(kEach - 1));
  EXPECT_EQ(jq(".autoSignPerDay", store->Path()), std::to_string(50 + kWriters * kEach) + "\n");
  EXPECT_EQ(filesIn(dir), std::vector<std::string>{"config.json"});
}

// Walks down the fallbacks by removing one at a time: a known id, then the default "b", then the
// first template "a" once the default names nothing, and the built-in one when the list is empty.
TEST(Config, ResolveTemplate) {
  Config c;
  auto tpl = [](const char* id) {
    sigappear::Template t;
    t.ID = id;
    return t;
  };
  c.Templates = {tpl("a"), tpl("b"), tpl("c")};
  c.DefaultTemplate = "b";
  auto [inv, visible] = c.resolveTemplate("invisible");
  EXPECT_FALSE(visible);
  // Compares the whole template, so no field other than the id may be set.
  EXPECT_EQ(inv, tpl("invisible"));
  EXPECT_EQ(c.resolveTemplate("c").first.ID, "c");
  EXPECT_TRUE(c.resolveTemplate("c").second);
  EXPECT_EQ(c.resolveTemplate("zz").first.ID, "b");
  c.DefaultTemplate = "gone";
  EXPECT_EQ(c.resolveTemplate("zz").first.ID, "a");
  c.Templates.clear();
  EXPECT_EQ(c.resolveTemplate("zz").first, sigappear::Default());
}

TEST(Config, Identifiers) {
  EXPECT_EQ(fmtDuration(2 * base::kHour + 5 * base::kMinute), "2 giờ 5 phút");
  EXPECT_EQ(fmtDuration(3 * base::kHour), "3 giờ");
  EXPECT_EQ(fmtDuration(45 * base::kSecond), "0 phút");
  // The sign is dropped: 90 minutes give 1 hour and 90 % 60 = 30 minutes.
  EXPECT_EQ(fmtDuration(-(90 * base::kMinute)), "1 giờ 30 phút");
  // The magnitude of INT64_MIN is one nanosecond above INT64_MAX and falls in the same minute, so
  // the texts agree. Negating it as a signed number would overflow.
  EXPECT_EQ(fmtDuration(INT64_MIN), fmtDuration(INT64_MAX));
  EXPECT_EQ(deriveDeviceID(" ABC-def \n"), deriveDeviceID("abc-DEF"));
  const std::string token = newToken();
  EXPECT_EQ(token.size(), 32u);
  // The URL-safe alphabet has "-" and "_" in place of "+" and "/", and a padding "=" would fail
  // here too.
  EXPECT_EQ(token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  // The argument counts bytes, not digits: 6 bytes make 12 digits.
  EXPECT_EQ(newID(6).size(), 12u);
  EXPECT_NE(newID(16), newID(16));
}

}  // namespace
}  // namespace desktop
