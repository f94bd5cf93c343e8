// The key signer through its table of procedures: scripted procedures give every road through
// opening, PIN setting and signing without a token driver; the real CNG provider signs with a key
// it made itself, checked by openssl.
#include <gtest/gtest.h>

#include "internal/winplat/platform_windows.h"

#include <cstring>
#include <deque>
#include <stdexcept>

#include "internal/apperr/apperr.h"
#include "internal/base/encoding.h"
#include "internal/certinfo/certinfo.h"
#include "internal/cms/der.h"
#include "internal/cms/oids.h"
#include "internal/cms/pubkey.h"
#include "internal/sys/file.h"
#include "internal/sys/hash.h"
#include "internal/sys/random.h"
#include "tests/support/witness.h"
#include "tests/winplat/win_fixture.h"

namespace winplat {
namespace {

using testsupport::CodeOf;
using testsupport::ReadFile;
using testsupport::RunTool;
using testsupport::ShellQuote;
using testsupport::WriteFile;

// An error that carries no apperr part gives "", so a comparison on the detail fails with readable
// text instead of going through a null pointer.
std::string detail(const base::Error& err) {
  apperr::Ptr e = apperr::As(err);
  return e ? e->detail : "";
}

// ---- the script ----

struct Call {
  // What a and b hold depends on the procedure: flags alone for acquire, size then flags for
  // NCryptSetProperty, flags then buffer size for NCryptSignHash, key spec then buffer length for
  // CryptSignHashW. The window is not a constructor argument; fakeAcquire fills it in afterwards.
  explicit Call(std::string n = "", DWORD x = 0, DWORD y = 0, std::string data = "")
      : name(std::move(n)), a(x), b(y), bytes(std::move(data)) {}
  std::string name;
  DWORD a, b;         // flags, parameters, sizes as the procedure got them
  std::string bytes;  // a PIN buffer, a hash value
  HWND window = nullptr;
};

// One answer of a scripted procedure: success, or failure with a code; for sign calls the
// length it reports and the bytes it writes.
struct Answer {
  // The defaults make Answer{} a success. A length of 0 makes the sign procedures report the size
  // of the bytes, so Answer{0, 0, ""} reports a signature of no length, while Answer{0, 4000, "x"}
  // reports 4000 and writes one byte.
  Answer(DWORD c = 0, DWORD len = 0, std::string data = "", bool r = false)
      : code(c), length(len), bytes(std::move(data)), raise(r) {}
  // The CNG fakes return this as their status; the BOOL fakes put it in the thread's last error
  // and return FALSE. Zero is success in both.
  DWORD code;
  DWORD length;
  std::string bytes;
  bool raise;  // throws, as a driver's fault would
};

// Shared by every fake, since the table holds plain function pointers that can carry no state of
// their own. The mutex is there because procedures may run on a thread other than the test's;
// tests fill the queues directly while no signer call is running.
struct Script {
  std::mutex mu;
  std::vector<Call> calls;
  std::deque<Answer> acquire, setProperty, setProvParam, sign;
  // With this value the signer goes through the NCrypt procedures; AT_KEYEXCHANGE or AT_SIGNATURE
  // sends it through the older Crypt ones.
  DWORD keySpec = 0xFFFFFFFF;
  BOOL callerFree = TRUE;

  // Drops unused answers as well as recorded calls, so one row of a table cannot feed the next.
  // The freed and released counters are outside the script and keep their values.
  void reset() {
    std::lock_guard<std::mutex> lock(mu);
    calls.clear();
    acquire.clear();
    setProperty.clear();
    setProvParam.clear();
    sign.clear();
    keySpec = 0xFFFFFFFF;
    callerFree = TRUE;
  }
  // Records the call and takes its answer under one lock, so with several threads each call still
  // uses up exactly one answer.
  Answer next(std::deque<Answer>& q, Call c) {
    std::lock_guard<std::mutex> lock(mu);
    // Recorded before the answer is looked at, so failed tries are counted too; the retry tests
    // depend on that.
    calls.push_back(std::move(c));
    // An empty queue means plain success, so a test scripts only the procedures it cares about.
    // For a sign call that success has no bytes and the signer refuses it, so signing tests must
    // queue an answer per call.
    if (q.empty()) return Answer{};
    Answer a = q.front();
    q.pop_front();
    return a;
  }
  std::vector<std::string> names() {
    std::lock_guard<std::mutex> lock(mu);
    std::vector<std::string> out;
    for (const auto& c : calls) out.push_back(c.name);
    return out;
  }
  // Copies the matching calls and leaves the record as it is, so asking twice gives the same list.
  // The name must match exactly: "NCryptSignHash" does not find the padded calls, which are
  // recorded as "NCryptSignHash:SHA256".
  std::vector<Call> take(const std::string& name) {
    std::lock_guard<std::mutex> lock(mu);
    std::vector<Call> out;
    for (const auto& c : calls) {
      if (c.name == name) out.push_back(c);
    }
    return out;
  }
};

// Built on first use, which C++ makes safe between threads, and kept for the whole process; SetUp
// therefore has to reset it for each test.
Script& script() {
  static Script s;
  return s;
}

// Not a real handle. fakeFree and fakeRelease count only this value, so freeing some other handle
// does not disturb the counters.
constexpr HCRYPTPROV_OR_NCRYPT_KEY_HANDLE kFakeKey = 0x5EED;

// Turns an answer into the convention of the BOOL procedures: a throw first, then a failure with
// its code in the last error. On success the last error is left untouched.
BOOL finish(const Answer& a) {
  if (a.raise) throw std::runtime_error("truy cập bộ nhớ không hợp lệ");
  if (a.code) {
    SetLastError(a.code);
    return FALSE;
  }
  return TRUE;
}

// Writes the three results only on success, so after a scripted failure the signer sees whatever
// it had put there itself.
BOOL WINAPI fakeAcquire(PCCERT_CONTEXT, DWORD flags, void* param, HCRYPTPROV_OR_NCRYPT_KEY_HANDLE* key, DWORD* spec,
                        BOOL* callerFree) {
  Call c{"acquire", flags};
  // The parameter is the address of a window handle, not the handle itself, hence the dereference.
  // Without one, the window stays null in the record.
  if (param) c.window = *static_cast<HWND*>(param);
  Answer a = script().next(script().acquire, c);
  if (!finish(a)) return FALSE;
  *key = kFakeKey;
  *spec = script().keySpec;
  *callerFree = script().callerFree;
  return TRUE;
}

// The property's name becomes part of the recorded name, so a PIN is found as
// "NCryptSetProperty:SmartCardPin". The bytes are copied by size, which keeps the zeros inside
// UTF-16 text.
SECURITY_STATUS WINAPI fakeSetProperty(NCRYPT_HANDLE, LPCWSTR name, PBYTE data, DWORD size, DWORD flags) {
  Call c{"NCryptSetProperty:" + U(name), size, flags, std::string(reinterpret_cast<const char*>(data), size)};
  Answer a = script().next(script().setProperty, c);
  if (a.raise) throw std::runtime_error("lỗi giả");
  return static_cast<SECURITY_STATUS>(a.code);
}

SECURITY_STATUS WINAPI fakeSignHash(NCRYPT_KEY_HANDLE, VOID* padding, PBYTE hash, DWORD hashLen, PBYTE sig,
                                    DWORD sigLen, DWORD* got, DWORD flags) {
  Call c{"NCryptSignHash", flags, sigLen, std::string(reinterpret_cast<const char*>(hash), hashLen)};
  // Padding adds the hash algorithm to the name, so an RSA call and an unpadded ECDSA call can be
  // told apart by name alone.
  if (padding) c.name += ":" + U(static_cast<BCRYPT_PKCS1_PADDING_INFO*>(padding)->pszAlgId);
  Answer a = script().next(script().sign, c);
  if (a.raise) throw std::runtime_error("lỗi trong driver");
  *got = a.length ? a.length : static_cast<DWORD>(a.bytes.size());
  // Copies no more than the caller's buffer holds, even when the reported length is larger. That
  // lets a test claim an oversized signature without writing past the buffer.
  if (a.code == 0) std::memcpy(sig, a.bytes.data(), std::min<std::size_t>(a.bytes.size(), sigLen));
  return static_cast<SECURITY_STATUS>(a.code);
}

// Closed keys, counted by which procedure let them go: freed through NCryptFreeObject, released
// through CryptReleaseContext. Atomic, since the release need not happen on the test's thread.
std::atomic<int> freed{0}, released{0};

SECURITY_STATUS WINAPI fakeFree(NCRYPT_HANDLE h) {
  if (h == kFakeKey) ++freed;
  return 0;
}

// CryptSetProvParam gets no length, so the PIN is read up to its terminating zero.
BOOL WINAPI fakeSetProvParam(HCRYPTPROV, DWORD param, const BYTE* data, DWORD) {
  Call c{"CryptSetProvParam", param, 0, reinterpret_cast<const char*>(data)};
  // Puts back the zero that the string constructor stopped at, so the record shows the buffer as
  // passed: "1234" is kept as five bytes.
  c.bytes.push_back('\0');
  return finish(script().next(script().setProvParam, c));
}

BOOL WINAPI fakeCreateHash(HCRYPTPROV, ALG_ID alg, HCRYPTKEY, DWORD, HCRYPTHASH* h) {
  // Used to record the call; the answer is dropped, so creating a hash succeeds. An answer waiting
  // in that queue would still be used up here.
  script().next(script().setProvParam /* never scripted */, Call{"CryptCreateHash", alg});
  *h = 0x4A54;
  return TRUE;
}

BOOL WINAPI fakeSetHashParam(HCRYPTHASH, DWORD param, const BYTE* data, DWORD) {
  std::deque<Answer> none;
  // Reads 32 bytes, the length of a SHA-256 digest, because the procedure is told no size. The
  // empty local queue makes the call a recorded success.
  script().next(none, Call{"CryptSetHashParam", param, 0, std::string(reinterpret_cast<const char*>(data), 32)});
  return TRUE;
}

// On entry the length is the buffer's capacity and on return the signature's size, so the capacity
// is recorded before anything changes it.
BOOL WINAPI fakeCAPISign(HCRYPTHASH, DWORD spec, LPCWSTR, DWORD, BYTE* sig, DWORD* len) {
  Answer a = script().next(script().sign, Call{"CryptSignHashW", spec, *len});
  if (a.code) {
    *len = a.length;
    // A failure also reports a length, which is how ERROR_MORE_DATA tells the signer what buffer
    // to bring on its second try.
    SetLastError(a.code);
    return FALSE;
  }
  // The copy must come before the length is overwritten, since it is bounded by the capacity still
  // held there.
  std::memcpy(sig, a.bytes.data(), std::min<std::size_t>(a.bytes.size(), *len));
  *len = a.length ? a.length : static_cast<DWORD>(a.bytes.size());
  return TRUE;
}

BOOL WINAPI fakeDestroyHash(HCRYPTHASH) {
  std::deque<Answer> none;
  script().next(none, Call{"CryptDestroyHash"});
  return TRUE;
}

BOOL WINAPI fakeRelease(HCRYPTPROV h, DWORD) {
  if (h == kFakeKey) ++released;
  return TRUE;
}

// A new table for each test. The fixture and the platform share it, so a test can take a procedure
// out after the platform is built, as MissingProcedureIsKX120 does.
std::shared_ptr<CryptoProcs> scriptedProcs() {
  auto p = std::make_shared<CryptoProcs>();
  p->AcquireCertificatePrivateKey = fakeAcquire;
  p->NCryptSetProperty = fakeSetProperty;
  p->NCryptSignHash = fakeSignHash;
  p->NCryptFreeObject = fakeFree;
  p->CryptSetProvParam = fakeSetProvParam;
  p->CryptCreateHash = fakeCreateHash;
  p->CryptSetHashParam = fakeSetHashParam;
  p->CryptSignHashW = fakeCAPISign;
  p->CryptDestroyHash = fakeDestroyHash;
  p->CryptReleaseContext = fakeRelease;
  return p;
}

// A host whose window handle is a marker: the scripted acquisition sees what it is given.
class MarkerHost : public WindowHost {
 public:
  // Only compared, never used as a window.
  HWND Hwnd() override { return reinterpret_cast<HWND>(0x1234); }
  void Hide() override {}
  void Quit() override {}
  void Resize(int, int) override {}
  void Show() override {}
  bool Visible() override { return true; }
};

// Each test gets a clean script, a store of its own holding the RSA and the EC certificate, and a
// platform on the scripted procedures. The certificates are real, but their private keys are never
// used through the platform here: signatures come from the script.
class SignerTest : public testing::Test {
 protected:
  void SetUp() override {
    // The script and the counters live as long as the process, so they are cleared before the
    // platform can make its first call.
    script().reset();
    freed = released = 0;
    pki = &wintest::TestPKI::Get();
    store = wintest::UniqueStoreName("seam");
    wintest::ImportCert(store, pki->der("rsa"));
    wintest::ImportCert(store, pki->der("ec"));
    Options o;
    o.store = store;
    o.crypto = procs = scriptedProcs();
    plat = std::make_unique<Platform>(o);
    plat->SetHost(std::make_shared<MarkerHost>());
  }
  std::string thumb(const std::string& name) { return certinfo::Thumbprint(*pki->cert(name)); }

  // Points at the shared test PKI; the fixture does not own it.
  wintest::TestPKI* pki = nullptr;
  std::wstring store;
  std::shared_ptr<CryptoProcs> procs;
  std::unique_ptr<Platform> plat;
};

TEST_F(SignerTest, OpeningErrorsAreMapped) {
  struct {
    DWORD code;
    const char* coded;
  } rows[] = {
      {0x80090016, "KX-102"}, {0x8010006C, "KX-113"}, {0x4C7, "KX-111"}, {0x80090022, "KX-114"}, {0x12345, "KX-120"}};
  for (const auto& r : rows) {
    script().reset();
    script().acquire = {Answer{r.code}};
    auto s = plat->OpenSigner(thumb("rsa"), desktop::SignerOptions{"", true});
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(CodeOf(s.error()), r.coded);
    // The code is padded to eight hex digits, so 0x4C7 must appear as 0x000004C7.
    EXPECT_EQ(detail(s.error()), base::Sprintf("mở khóa ký: mã 0x%08X", r.code));
    // Only this error is required to name the certificate's holder in its message.
    if (std::string(r.coded) == "KX-102") {
      EXPECT_NE(s.error().Message().find("Nguyễn Văn Token"), std::string::npos) << s.error().Message();
    }
  }
  // Well formed but not in the store; the loop below shows that malformed and empty thumbprints
  // end in the same code.
  auto unknown = plat->OpenSigner(std::string(40, 'A'), desktop::SignerOptions{});
  EXPECT_EQ(CodeOf(unknown.error()), "KX-101");
  for (const char* bad : {"ABC", "zz", ""}) EXPECT_EQ(CodeOf(plat->OpenSigner(bad, {}).error()), "KX-101") << bad;
  // Lower case and blanks around are the same thumbprint.
  auto lower = plat->OpenSigner("  " + base::ToLowerASCII(thumb("rsa")) + "\t", desktop::SignerOptions{"", true});
  ASSERT_TRUE(lower.ok()) << lower.error().Message();
  (*lower)->Close();
}

// The two flag words differ in their low byte: 0x44 for a silent try, 0x84 for one that carries
// the window. A given PIN makes the first try silent even when prompts are allowed.
TEST_F(SignerTest, AcquisitionFlagsAndOwner) {
  struct {
    const char* name;
    desktop::SignerOptions opts;
    DWORD flags;
    bool owner;
  } cases[] = {
      {"silent", {"", true}, 0x20044, false},
      {"prompt allowed, owned by the window", {"", false}, 0x20084, true},
      {"with a PIN: silent first", {"1234", false}, 0x20044, false},
  };
  for (const auto& c : cases) {
    script().reset();
    auto s = plat->OpenSigner(thumb("rsa"), c.opts);
    ASSERT_TRUE(s.ok()) << c.name << ": " << s.error().Message();
    auto acq = script().take("acquire");
    // One acquisition is enough when the first succeeds; the second try belongs to the refusal
    // tested below.
    ASSERT_EQ(acq.size(), 1u) << c.name;
    EXPECT_EQ(acq[0].a, c.flags) << c.name;
    EXPECT_EQ(acq[0].window, c.owner ? reinterpret_cast<HWND>(0x1234) : nullptr) << c.name;
    (*s)->Close();
  }
}

TEST_F(SignerTest, SilentContextRetriesWithTheWindowUnlessSilent) {
  // The driver answers the silent acquisition with NTE_SILENT_CONTEXT.
  script().acquire = {Answer{0x80090022}, Answer{}};
  auto s = plat->OpenSigner(thumb("rsa"), desktop::SignerOptions{"2468", false});
  ASSERT_TRUE(s.ok()) << s.error().Message();
  auto acq = script().take("acquire");
  ASSERT_EQ(acq.size(), 2u);
  EXPECT_EQ(acq[0].a, 0x20044u);
  EXPECT_EQ(acq[1].a, 0x20084u);
  EXPECT_EQ(acq[1].window, reinterpret_cast<HWND>(0x1234));
  // The PIN was set on the second opening.
  EXPECT_EQ(script().take("NCryptSetProperty:SmartCardPin").size(), 1u);
  (*s)->Close();

  script().reset();
  // The success left as second answer is the trap: a forbidden retry would take it and the opening
  // would succeed.
  script().acquire = {Answer{0x80090022}, Answer{}};
  auto silent = plat->OpenSigner(thumb("rsa"), desktop::SignerOptions{"2468", true});
  ASSERT_FALSE(silent.ok());
  EXPECT_EQ(CodeOf(silent.error()), "KX-114");
  EXPECT_EQ(script().take("acquire").size(), 1u);
  // Assigning replaces the queue, so the answer left over from the silent opening cannot shift
  // this one.
  script().acquire = {Answer{0x80090022}, Answer{}};
  EXPECT_EQ(CodeOf(plat->TestPIN(thumb("rsa"), "2468")), "KX-114") << "TestPIN never makes the second try";
}

TEST_F(SignerTest, PINThroughCNG) {
  auto s = plat->OpenSigner(thumb("rsa"), desktop::SignerOptions{"mã 12", true});
  ASSERT_TRUE(s.ok());
  auto set = script().take("NCryptSetProperty:SmartCardPin");
  ASSERT_EQ(set.size(), 1u);
  const std::u16string want = u"mã 12";
  // Five UTF-16 units and the zero make (5 + 1) * 2 = 12 bytes.
  EXPECT_EQ(set[0].a, (want.size() + 1) * 2) << "UTF-16 with its terminating zero";
  EXPECT_EQ(set[0].bytes, std::string(reinterpret_cast<const char*>(want.c_str()), (want.size() + 1) * 2));
  (*s)->Close();

  struct {
    DWORD status;
    const char* coded;
  } rows[] = {{0x8010006B, "KX-112"}, {0x8010006C, "KX-113"}, {0x80090010, "KX-114"}, {0x7777, "KX-114"}};
  // The last row has a status with no meaning of its own to the signer: it falls to KX-114 and
  // only the detail keeps the number.
  for (const auto& r : rows) {
    script().reset();
    script().setProperty = {Answer{r.status}};
    // The key opened and closed above, and each earlier row, have already added to the counter.
    freed = 0;
    auto bad = plat->OpenSigner(thumb("rsa"), desktop::SignerOptions{"987654", true});
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(CodeOf(bad.error()), r.coded);
    EXPECT_EQ(detail(bad.error()), base::Sprintf("nạp mã PIN: mã 0x%08X", r.status));
    // The PIN must not leak into the text shown to the user.
    EXPECT_EQ(bad.error().Message().find("987654"), std::string::npos);
    EXPECT_EQ(freed.load(), 1) << "the key acquired before the PIN failed is released";
  }
  script().reset();
  // A PIN with a zero inside is refused, since a zero-terminated buffer would cut it to "12". The
  // explicit length 4 keeps the zero in the string, and the split literal stops the compiler from
  // reading \03 as one octal escape.
  EXPECT_EQ(CodeOf(plat->OpenSigner(thumb("rsa"), desktop::SignerOptions{std::string("12\0"
                                                                                     "3",
                                                                                     4),
                                                                         true})
                       .error()),
            "KX-112");
}

// The key spec decides which of the parameters 32 and 33 is tried first, and the other follows
// only after a failure. In the second row 32 answers 0x80090029, 33 then succeeds, and the opening
// as a whole succeeds.
TEST_F(SignerTest, PINThroughCryptoAPIInBothOrders) {
  struct {
    DWORD keySpec;
    std::vector<Answer> answers;
    std::vector<DWORD> tried;
    const char* coded;  // "" success
  } cases[] = {
      {AT_KEYEXCHANGE, {Answer{}}, {32}, ""},
      {AT_KEYEXCHANGE, {Answer{0x80090029}, Answer{}}, {32, 33}, ""},
      {AT_SIGNATURE, {Answer{}}, {33}, ""},
      {AT_SIGNATURE, {Answer{0x80090010}, Answer{0x8010006B}}, {33, 32}, "KX-112"},  // the second code counts
  };
  for (const auto& c : cases) {
    script().reset();
    script().keySpec = c.keySpec;
    script().setProvParam = {c.answers.begin(), c.answers.end()};
    auto s = plat->OpenSigner(thumb("rsa"), desktop::SignerOptions{"1234", true});
    std::vector<DWORD> tried;
    for (const auto& call : script().take("CryptSetProvParam")) {
      tried.push_back(call.a);
      // The length 5 is given so that the terminating zero takes part in the comparison.
      EXPECT_EQ(call.bytes, std::string("1234\0", 5));
    }
    EXPECT_EQ(tried, c.tried);
    if (std::string(c.coded).empty()) {
      ASSERT_TRUE(s.ok()) << s.error().Message();
      (*s)->Close();
    } else {
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(CodeOf(s.error()), c.coded);
    }
  }
}

TEST_F(SignerTest, SigningThroughCNG) {
  const std::string digest = sys::SHA256("kestrova");
  auto s = plat->OpenSigner(thumb("rsa"), desktop::SignerOptions{"", true});
  ASSERT_TRUE(s.ok());
  // Too-small buffer: one retry with the reported length.
  script().sign = {Answer{0x80090028, 300}, Answer{0, 0, std::string(256, '\x5A')}};
  auto sig = (*s)->Sign(digest);
  ASSERT_TRUE(sig.ok()) << sig.error().Message();
  // The second buffer had 300 bytes but the driver reported 256, so the result is cut to the
  // reported length.
  EXPECT_EQ(*sig, std::string(256, '\x5A'));
  auto calls = script().take("NCryptSignHash:SHA256");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].b, 256u) << "sized from the modulus";
  EXPECT_EQ(calls[1].b, 300u);
  // The silent flag is there because the signer was opened as silent; the ECDSA test opens without
  // it and expects no flags.
  EXPECT_EQ(calls[0].a, DWORD(BCRYPT_PAD_PKCS1 | NCRYPT_SILENT_FLAG));
  EXPECT_EQ(calls[0].bytes, digest);

  // A retry happens once and only up to 8192 bytes: a demand for 9000 fails at once, and 300
  // followed by 400 fails on the second answer. A success is still refused when its length is 0 or
  // more than the buffer, as 4000 is against 256.
  struct {
    const char* name;
    std::vector<Answer> answers;
    const char* detail;
  } failures[] = {
      {"asks for more than 8192", {Answer{0x80090028, 9000}}, "ký (CNG): mã 0x80090028"},
      {"too small twice", {Answer{234, 300}, Answer{234, 400}}, "ký (CNG): mã 0x000000EA"},
      {"no length", {Answer{0, 0, ""}}, "kích thước chữ ký bất thường"},
      {"longer than the buffer", {Answer{0, 4000, "x"}}, "kích thước chữ ký bất thường"},
      {"card removed", {Answer{0x80100069}}, "ký (CNG): mã 0x80100069"},
  };
  // All rows use the same open signer, so this also shows that a failed signature does not spoil
  // the key for the next one.
  for (const auto& f : failures) {
    script().sign = {f.answers.begin(), f.answers.end()};
    auto bad = (*s)->Sign(digest);
    ASSERT_FALSE(bad.ok()) << f.name;
    EXPECT_EQ(detail(bad.error()), f.detail) << f.name;
  }
  // A fault in the driver is a coded error and the key's thread goes on.
  script().sign = {Answer{0, 0, "", true}, Answer{0, 0, std::string(256, '\x01')}};
  auto fault = (*s)->Sign(digest);
  ASSERT_FALSE(fault.ok());
  EXPECT_EQ(CodeOf(fault.error()), "KX-120");
  EXPECT_NE(detail(fault.error()).find("lỗi trong driver token: "), std::string::npos) << detail(fault.error());
  // Takes the second queued answer, on the same signer that has just met the fault.
  EXPECT_TRUE((*s)->Sign(digest).ok());

  // Clears the calls recorded so far; otherwise the empty-record checks below could not pass.
  script().reset();
  EXPECT_FALSE((*s)->Sign(std::string(20, 'x')).ok());
  EXPECT_TRUE(script().names().empty()) << "a short digest never reaches the driver";
  (*s)->Close();
  (*s)->Close();
  // Two closes free the key once.
  EXPECT_EQ(freed.load(), 1);
  EXPECT_FALSE((*s)->Sign(digest).ok());
  EXPECT_TRUE(script().names().empty()) << "nothing released is touched again";
}

TEST_F(SignerTest, ECDSAFromCNGBecomesDER) {
  KX_REQUIRE_TOOLS("openssl");
  const std::string digest = sys::SHA256("ecdsa");
  // A genuine signature made with the test key, so that the converted result can be verified and
  // not merely compared in shape.
  const std::string raw = pki->rawECDSA("ec", digest);
  ASSERT_EQ(raw.size(), 64u);
  auto s = plat->OpenSigner(thumb("ec"), desktop::SignerOptions{"", false});
  ASSERT_TRUE(s.ok());
  script().sign = {Answer{0, 0, raw}};
  auto sig = (*s)->Sign(digest);
  ASSERT_TRUE(sig.ok()) << sig.error().Message();
  // 0x30 is the DER tag of a SEQUENCE, which holds the two integers of an ECDSA signature.
  EXPECT_EQ(static_cast<unsigned char>((*sig)[0]), 0x30);
  // The verifier returns an error, so false means that the signature is good.
  EXPECT_FALSE(cms::VerifyDigestSignature(pki->cert("ec")->publicKey, sys::HashAlg::SHA256, digest, *sig));
  auto calls = script().take("NCryptSignHash");
  ASSERT_EQ(calls.size(), 1u) << "no padding for ECDSA";
  EXPECT_EQ(calls[0].a, 0u) << "neither padding nor silent flag";
  // Two 32-byte integers side by side, the raw form CNG uses.
  EXPECT_EQ(calls[0].b, 64u);
  (*s)->Close();
}

// CryptoAPI gives an RSA signature with its least significant byte first, while the rest of the
// program expects the opposite order, so the signer has to turn it round.
TEST_F(SignerTest, CryptoAPIReversesAndRetries) {
  script().keySpec = AT_SIGNATURE;
  script().callerFree = FALSE;
  auto s = plat->OpenSigner(thumb("rsa"), desktop::SignerOptions{"", true});
  ASSERT_TRUE(s.ok());
  std::string little(256, '\0');
  // Every byte differs from its neighbours, so a missing reversal shows: the signature must begin
  // with 255 and end with 0.
  for (int i = 0; i < 256; ++i) little[i] = static_cast<char>(i);
  script().sign = {Answer{ERROR_MORE_DATA, 260}, Answer{0, 0, little}};
  auto sig = (*s)->Sign(sys::SHA256("capi"));
  ASSERT_TRUE(sig.ok()) << sig.error().Message();
  EXPECT_EQ(*sig, std::string(little.rbegin(), little.rend()));
  EXPECT_EQ(script().take("CryptCreateHash").at(0).a, DWORD(CALG_SHA_256));
  EXPECT_EQ(script().take("CryptSetHashParam").at(0).a, DWORD(HP_HASHVAL));
  auto signs = script().take("CryptSignHashW");
  ASSERT_EQ(signs.size(), 2u);
  EXPECT_EQ(signs[0].a, DWORD(AT_SIGNATURE));
  EXPECT_EQ(signs[0].b, 256u);
  EXPECT_EQ(signs[1].b, 260u);
  // Both sign calls used one hash object, destroyed once after the retry.
  EXPECT_EQ(script().take("CryptDestroyHash").size(), 1u);
  script().sign = {Answer{0x80090008}};
  auto alg = (*s)->Sign(sys::SHA256("capi"));
  EXPECT_EQ(CodeOf(alg.error()), "KX-120");
  EXPECT_NE(detail(alg.error()).find("ký (CryptoAPI): mã 0x80090008 (driver của token không hỗ trợ SHA-256"),
            std::string::npos);
  (*s)->Close();
  EXPECT_EQ(released.load(), 0) << "a handle the system keeps is not released";

  // An ECDSA key on the old interface cannot sign.
  script().reset();
  // The reset above also set callerFree back to TRUE, which is why this key, unlike the first,
  // must be released on close.
  script().keySpec = AT_SIGNATURE;
  auto ec = plat->OpenSigner(thumb("ec"), desktop::SignerOptions{"", true});
  ASSERT_TRUE(ec.ok());
  // The key type is refused at signing and not at opening, so the opening above succeeds.
  auto no = (*ec)->Sign(sys::SHA256("x"));
  EXPECT_EQ(detail(no.error()), "khóa không phải RSA nhưng driver dùng CryptoAPI cũ");
  (*ec)->Close();
  EXPECT_EQ(released.load(), 1);
}

TEST_F(SignerTest, MissingProcedureIsKX120) {
  // Taken out after the platform was built, and opening still works: the procedure is needed only
  // when signing, and the error then names it.
  procs->NCryptSignHash = nullptr;
  auto s = plat->OpenSigner(thumb("rsa"), desktop::SignerOptions{"", true});
  ASSERT_TRUE(s.ok());
  auto sig = (*s)->Sign(sys::SHA256("x"));
  EXPECT_EQ(CodeOf(sig.error()), "KX-120");
  EXPECT_NE(detail(sig.error()).find("NCryptSignHash"), std::string::npos);
  (*s)->Close();
}

TEST_F(SignerTest, OneThreadPerKeyCallsInOrder) {
  auto a = plat->OpenSigner(thumb("rsa"), desktop::SignerOptions{"", true});
  ASSERT_TRUE(a.ok());
  std::vector<std::thread> tasks;
  std::atomic<int> ok{0};
  {
    std::lock_guard<std::mutex> lock(script().mu);
    // Four threads with five signatures each need 20 answers; a call that found the queue empty
    // would get a signature of no length and fail.
    for (int i = 0; i < 20; ++i) script().sign.push_back(Answer{0, 0, std::string(256, 'k')});
  }
  for (int t = 0; t < 4; ++t) {
    tasks.emplace_back([&] {
      for (int i = 0; i < 5; ++i) ok += (*a)->Sign(sys::SHA256("t")).ok();
    });
  }
  for (auto& t : tasks) t.join();
  EXPECT_EQ(ok.load(), 20);
  (*a)->Close();
}

// The PKI's RSA key and certificate as a PFX with the password "kestrova", in the classic
// encryption that every Windows imports.
void makePFX(const wintest::TestPKI& pki, const std::string& path) {
  // The assertion below is fatal but returns from this helper alone, so callers wrap it in
  // ASSERT_NO_FATAL_FAILURE to stop as well.
  auto made = RunTool("openssl pkcs12 -export -inkey " + ShellQuote(pki.dir + "/rsa.key") + " -in " +
                      ShellQuote(pki.dir + "/rsa.pem") + " -keypbe PBE-SHA1-3DES -certpbe PBE-SHA1-3DES -macalg sha1" +
                      " -passout pass:kestrova -out " + ShellQuote(path));
  ASSERT_EQ(made.exitCode, 0) << made.output;
}

// A software certificate as a user installs it: its PFX imported by the system
// (PFXImportCertStore, the key persisted in the old RSA provider, which has no SHA-256, in a
// container of its own as Windows makes one) and added to a personal store, then opened and
// signed through the system's own procedures; openssl checks the signature with the certificate.
TEST(RealCryptoAPI, AKeyImportedFromAPFXSignsSHA256) {
  KX_REQUIRE_TOOLS("openssl");
  wintest::TestPKI& pki = wintest::TestPKI::Get();
  const std::string dir = testsupport::ScratchDir("pfx-key");
  ASSERT_NO_FATAL_FAILURE(makePFX(pki, dir + "/rsa.pfx"));
  std::vector<std::wstring> containers;
  HCERTSTORE imported = wintest::ImportPFX(ReadFile(dir + "/rsa.pfx"), L"kestrova", &containers);
  ASSERT_TRUE(imported) << "PFXImportCertStore: " << GetLastError();
  ASSERT_EQ(containers.size(), 1u);
  // Deletes the key container when the test ends, also when an assertion ends it early; otherwise
  // the imported key would stay in the user's profile. It refers to containers[0], so the vector
  // must be declared first and hold its one name.
  struct DropKey {
    const std::wstring& name;
    ~DropKey() {
      // Deleting gives back no usable handle, so there is nothing to release.
      HCRYPTPROV gone = 0;
      (void)CryptAcquireContextW(&gone, name.c_str(), nullptr, PROV_RSA_FULL, CRYPT_DELETEKEYSET);
    }
  } dropKey{containers[0]};
  const std::wstring store = wintest::UniqueStoreName("pfx");
  HCERTSTORE my = wintest::OpenUserStore(store);
  ASSERT_TRUE(my);
  DWORD provType = 0;
  // Each step frees the context passed in and returns the next one, and null ends the loop, so the
  // body must not free c.
  for (PCCERT_CONTEXT c = nullptr; (c = CertEnumCertificatesInStore(imported, c));) {
    DWORD size = 0;
    if (CertGetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size)) {
      // The first call gave only the size. The buffer is made of 64-bit words to be aligned for
      // the structure with its pointers, and the size is rounded up: 100 bytes take 13 words.
      std::vector<std::uint64_t> info((size + 7) / 8);
      if (CertGetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, info.data(), &size)) {
        provType = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(info.data())->dwProvType;
      }
    }
    // The copy takes the certificate's properties along, among them the link to its key container,
    // which is how the signer finds the key from this store.
    ASSERT_TRUE(CertAddCertificateContextToStore(my, c, CERT_STORE_ADD_REPLACE_EXISTING, nullptr));
  }
  CertCloseStore(my, 0);  // the store is written when closed
  CertCloseStore(imported, 0);
  ASSERT_EQ(provType, DWORD(PROV_RSA_FULL)) << "the import puts the key in the old RSA provider";

  Options o;
  o.store = store;
  // No procedure table is given in the options, so the system's own procedures are used.
  Platform plat(o);
  const std::string thumb = certinfo::Thumbprint(*pki.cert("rsa"));
  auto s = plat.OpenSigner(thumb, desktop::SignerOptions{"", true});
  ASSERT_TRUE(s.ok()) << s.error().Message();
  const std::string digest = sys::SHA256("ký bằng khóa nhập từ PFX");
  auto sig = (*s)->Sign(digest);
  (*s)->Close();
  ASSERT_TRUE(sig.ok()) << sig.error().Message() << " / " << detail(sig.error());
  EXPECT_EQ(sig->size(), 256u);
  // TestPIN returns an error, so false means that the check passed.
  EXPECT_FALSE(plat.TestPIN(thumb, "")) << "the PIN check signs the same way";

  // The file holds the digest and not the text, because pkeyutl verifies the hash value it is
  // given.
  WriteFile(dir + "/digest.bin", digest);
  WriteFile(dir + "/sig.bin", *sig);
  auto verified = RunTool("openssl pkeyutl -verify -certin -inkey " + ShellQuote(pki.dir + "/rsa.pem") + " -in " +
                          ShellQuote(dir + "/digest.bin") + " -sigfile " + ShellQuote(dir + "/sig.bin") +
                          " -pkeyopt digest:sha256");
  EXPECT_EQ(verified.exitCode, 0) << verified.output;
  EXPECT_NE(verified.output.find("Signature Verified Successfully"), std::string::npos) << verified.output;
}

// A program of the build run to its end, its output and errors collected in a file.
struct ProgramRun {
  // Stays at this value when the program could not be started or did not end in time, so a check
  // for 0, 1 or 2 fails.
  DWORD exitCode = 0xFFFFFFFF;
  std::string output;
};
ProgramRun runProgram(const std::string& program, const std::vector<std::string>& args) {
  ProgramRun run;
  const std::string out = testsupport::ScratchDir("program-run") + "/output.txt";
  // TRUE makes the file handle inheritable; without it the child could not write its output there.
  SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, TRUE};
  sys::OwnedHandle file = sys::AdoptHandle(CreateFileW(sys::NativePath(out).c_str(), GENERIC_WRITE, FILE_SHARE_READ,
                                                       &sa, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return run;
  // Each argument is only put between quotes, with no escaping, so callers must not pass one that
  // contains a quote or ends in a backslash.
  std::wstring cmd = L"\"" + W(program) + L"\"";
  for (const auto& a : args) cmd += L" \"" + W(a) + L"\"";
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdOutput = si.hStdError = file.get();
  PROCESS_INFORMATION pi{};
  // CreateProcessW may write into its command line, so it gets the string's own buffer and not a
  // constant.
  if (!CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) return run;
  // Both handles belong to the caller after a successful start; the owners close them on return.
  const sys::OwnedHandle process(pi.hProcess), thread(pi.hThread);
  if (WaitForSingleObject(pi.hProcess, testsupport::kReadySeconds * 1000) == WAIT_OBJECT_0) {
    GetExitCodeProcess(pi.hProcess, &run.exitCode);
  }
  // Our handle to the output file is closed before the file is read back.
  file.reset();
  run.output = ReadFile(out);
  return run;
}

// The key containers that kx_import_pfx names in its output ("key <name>"), deleted.
void deleteNamedContainers(const std::string& output) {
  for (std::size_t at = output.find("  key "); at != std::string::npos; at = output.find("  key ", at + 1)) {
    // The marker is six characters long and the name runs to the end of the line: in "  key
    // abc\r\n" from is 6, to is 9, and the name is "abc". On a last line without an end, the
    // subtraction gives a huge count and substr stops at the end of the text.
    const std::size_t from = at + 6, to = output.find_first_of("\r\n", from);
    HCRYPTPROV gone = 0;
    (void)CryptAcquireContextW(&gone, W(output.substr(from, to - from)).c_str(), nullptr, PROV_RSA_FULL,
                               CRYPT_DELETEKEYSET);
  }
}

// The developer tool, as a README gives it: a PFX put into a personal store under wine, whose
// certutil.exe does nothing; the program's own platform then lists the certificate with its key
// and signs with it.
TEST(ImportPFXTool, PutsACertificateWithItsKeyWhereTheProgramFindsIt) {
  KX_REQUIRE_TOOLS("openssl");
  wintest::TestPKI& pki = wintest::TestPKI::Get();
  const std::string dir = testsupport::ScratchDir("import-pfx");
  ASSERT_NO_FATAL_FAILURE(makePFX(pki, dir + "/rsa.pfx"));
  const std::wstring store = wintest::UniqueStoreName("tool");
  const std::string thumb = certinfo::Thumbprint(*pki.cert("rsa"));

  const ProgramRun run = runProgram(KX_IMPORT_PFX, {dir + "/rsa.pfx", "kestrova", U(store)});
  // Set up before the exit code is checked, so containers named by a run that failed are deleted
  // too.
  struct DropKeys {
    const std::string& output;
    ~DropKeys() { deleteNamedContainers(output); }
  } dropKeys{run.output};
  ASSERT_EQ(run.exitCode, 0u) << run.output;
  EXPECT_NE(run.output.find(thumb + "  "), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("  key "), std::string::npos) << run.output;

  Options o;
  o.store = store;
  Platform plat(o);
  auto certs = plat.ListCerts();
  ASSERT_TRUE(certs.ok()) << certs.error().Message();
  ASSERT_EQ(certs->size(), 1u);
  EXPECT_EQ((*certs)[0].Info.Thumbprint, thumb);
  // The certificate alone is not enough: the tool must also have linked it to its key, or signing
  // below could not work.
  EXPECT_TRUE((*certs)[0].HasKey);
  auto s = plat.OpenSigner(thumb, desktop::SignerOptions{"", true});
  ASSERT_TRUE(s.ok()) << s.error().Message();
  auto sig = (*s)->Sign(sys::SHA256("ký bằng khóa nhập bằng công cụ"));
  (*s)->Close();
  ASSERT_TRUE(sig.ok()) << sig.error().Message() << " / " << detail(sig.error());
  EXPECT_EQ(sig->size(), 256u);
}

TEST(ImportPFXTool, RefusalsLeaveNothingInTheStore) {
  KX_REQUIRE_TOOLS("openssl");
  wintest::TestPKI& pki = wintest::TestPKI::Get();
  const std::string dir = testsupport::ScratchDir("import-pfx-refused");
  ASSERT_NO_FATAL_FAILURE(makePFX(pki, dir + "/rsa.pfx"));
  const std::wstring store = wintest::UniqueStoreName("tool-refused");
  struct Case {
    std::vector<std::string> args;
    DWORD exitCode;
    std::string says;
  };
  const Case cases[] = {
      {{dir + "/rsa.pfx", "sai mật khẩu", U(store)}, 1, "refuses the PFX"},
      {{dir + "/không có.pfx", "kestrova", U(store)}, 1, "không có.pfx"},
      {{dir + "/rsa.pfx"}, 2, "usage: kx_import_pfx FILE.pfx PASSWORD [STORE]"},
  };
  for (const Case& c : cases) {
    const ProgramRun run = runProgram(KX_IMPORT_PFX, c.args);
    // No key is expected here, but if a refused run did name a container, it must not outlive the
    // test.
    deleteNamedContainers(run.output);
    EXPECT_EQ(run.exitCode, c.exitCode) << c.args[0] << "\n" << run.output;
    EXPECT_NE(run.output.find(c.says), std::string::npos) << run.output;
    Options o;
    o.store = store;
    // Nothing was imported, so listing this store has to end in the error code for no certificate.
    EXPECT_EQ(CodeOf(Platform(o).ListCerts().error()), "KX-101") << c.args[0];
  }
}

// The real CNG provider: a key it made itself signs through the signer; openssl checks it.
TEST(RealCNG, RSAKeyFromTheProviderVerifiesWithOpenSSL) {
  KX_REQUIRE_TOOLS("openssl");
  NCRYPT_PROV_HANDLE prov = 0;
  ASSERT_EQ(NCryptOpenStorageProvider(&prov, MS_KEY_STORAGE_PROVIDER, 0), 0);
  NCRYPT_KEY_HANDLE key = 0;
  // Six random bytes give twelve hex digits, so a key left behind by an interrupted run does not
  // block this one.
  const std::wstring name = L"kestrova-test-" + W(base::HexEncode(sys::RandomBytes(6)));
  ASSERT_EQ(NCryptCreatePersistedKey(prov, &key, BCRYPT_RSA_ALGORITHM, name.c_str(), 0, 0), 0);
  DWORD bits = 2048;
  // The length can be set only before the key is finalized, which is when the key is generated.
  ASSERT_EQ(NCryptSetProperty(key, NCRYPT_LENGTH_PROPERTY, reinterpret_cast<PBYTE>(&bits), sizeof(bits), 0), 0);
  ASSERT_EQ(NCryptFinalizeKey(key, 0), 0);
  DWORD size = 0;
  // With no buffer the call only reports the size; the second call fills the blob.
  ASSERT_EQ(NCryptExportKey(key, 0, BCRYPT_RSAPUBLIC_BLOB, nullptr, nullptr, 0, &size, 0), 0);
  std::string blob(size, '\0');
  ASSERT_EQ(
      NCryptExportKey(key, 0, BCRYPT_RSAPUBLIC_BLOB, nullptr, reinterpret_cast<PBYTE>(blob.data()), size, &size, 0), 0);
  BCRYPT_RSAKEY_BLOB head;
  std::memcpy(&head, blob.data(), sizeof(head));
  // After the header come the exponent and then the modulus, both with the most significant byte
  // first.
  const std::string e = blob.substr(sizeof(head), head.cbPublicExp);
  const std::string n = blob.substr(sizeof(head) + head.cbPublicExp, head.cbModulus);
  namespace der = cms::der;
  // The DER form puts the modulus before the exponent, the reverse of the blob's order.
  const std::string rsaKey = der::Sequence(
      {der::EncodeInteger(der::IntegerFromUnsigned(n)), der::EncodeInteger(der::IntegerFromUnsigned(e))});
  // Tag 0x03 is a BIT STRING, whose first byte counts the unused bits at its end. The zero byte
  // says there are none; without it the key's first byte would be read as that count.
  const std::string spki = der::Sequence({der::Sequence({der::EncodeOID(cms::oid::kRSAEncryption), der::EncodeNull()}),
                                          der::Wrap(0x03, std::string(1, '\0') + rsaKey)});

  // The signer reaches this key through the scripted acquisition; every other call is the system's.
  static NCRYPT_KEY_HANDLE realKey;
  realKey = key;
  // Works on a copy, so replacing the acquisition does not change the system table that other
  // platforms use.
  auto procs = std::make_shared<CryptoProcs>(*SystemCryptoProcs());
  procs->AcquireCertificatePrivateKey = [](PCCERT_CONTEXT, DWORD, void*, HCRYPTPROV_OR_NCRYPT_KEY_HANDLE* k,
                                           DWORD* spec, BOOL* callerFree) -> BOOL {
    *k = realKey;
    *spec = 0xFFFFFFFF;
    *callerFree = FALSE;  // the test frees it
    return TRUE;
  };
  wintest::TestPKI& pki = wintest::TestPKI::Get();
  const std::wstring store = wintest::UniqueStoreName("cng");
  wintest::ImportCert(store, pki.der("rsa"));  // a 2048-bit certificate sizes the buffer
  Options o;
  o.store = store;
  o.crypto = procs;
  Platform plat(o);
  auto s = plat.OpenSigner(certinfo::Thumbprint(*pki.cert("rsa")), desktop::SignerOptions{"", true});
  ASSERT_TRUE(s.ok()) << s.error().Message();
  const std::string digest = sys::SHA256("ký bằng CNG");
  auto sig = (*s)->Sign(digest);
  (*s)->Close();
  ASSERT_TRUE(sig.ok()) << sig.error().Message();
  EXPECT_EQ(sig->size(), 256u);

  const std::string dir = testsupport::ScratchDir("real-cng");
  // The signature belongs to the provider's key and not to the certificate in the store, so
  // openssl gets the exported public key.
  WriteFile(dir + "/pub.der", spki);
  WriteFile(dir + "/digest.bin", digest);
  WriteFile(dir + "/sig.bin", *sig);
  auto verified = RunTool("openssl pkeyutl -verify -pubin -keyform DER -inkey " + ShellQuote(dir + "/pub.der") +
                          " -in " + ShellQuote(dir + "/digest.bin") + " -sigfile " + ShellQuote(dir + "/sig.bin") +
                          " -pkeyopt digest:sha256");
  EXPECT_EQ(verified.exitCode, 0) << verified.output;
  EXPECT_NE(verified.output.find("Signature Verified Successfully"), std::string::npos) << verified.output;
  // The counter-check: the same signature over another digest must fail, which shows that the
  // success above was not given to just any input.
  WriteFile(dir + "/digest.bin", sys::SHA256("khác"));
  EXPECT_NE(
      RunTool("openssl pkeyutl -verify -pubin -keyform DER -inkey " + ShellQuote(dir + "/pub.der") + " -in " +
              ShellQuote(dir + "/digest.bin") + " -sigfile " + ShellQuote(dir + "/sig.bin") + " -pkeyopt digest:sha256")
          .exitCode,
      0);
  (void)NCryptDeleteKey(key, 0);
  (void)NCryptFreeObject(prov);
}

}  // namespace
}  // namespace winplat
