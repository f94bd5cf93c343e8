// What the verification tests share: the PKI of make_pki.sh served on loopback for its CRLs, and
// a timestamp server in the process over `openssl ts -reply`.
#pragma once

#include <gtest/gtest.h>

#include <charconv>
#include <memory>
#include <string>

#include "internal/base/encoding.h"
#include "internal/cms/der.h"
#include "internal/cms/timestamp.h"
#include "internal/cms/x509.h"
#include "internal/pdf/reader.h"
#include "internal/pdf/writer.h"
#include "internal/sys/hash.h"
#include "internal/sys/http.h"
#include "tests/support/pdf_builder.h"
#include "tests/support/tool.h"

namespace verifytest {

using testsupport::ReadFile;
using testsupport::RunTool;
using testsupport::WriteFile;

inline std::string q(const std::string& s) { return testsupport::ShellQuote(s); }

// A loopback HTTP server over a folder (python's http.server), for the certificates' CRLs.
class FolderServer {
 public:
  explicit FolderServer(const std::string& dir) : dir_(dir) {
    auto r = RunTool("cd " + q(dir) + " && nohup python3 -u -m http.server 0 --bind 127.0.0.1 > server.log 2>&1 " +
                     "< /dev/null & echo $! > " + q(dir + "/server.pid"));
    EXPECT_EQ(r.exitCode, 0) << r.output;
    // The server says "Serving HTTP on 127.0.0.1 port N" once it listens; a busy machine may take long.
    const std::string log = testsupport::WaitForFile(dir + "/server.log", [](const std::string& s) {
      const std::size_t at = s.find(" port ");
      return at != std::string::npos && s.find(' ', at + 6) != std::string::npos;
    });
    const std::size_t at = log.find(" port ");
    if (at != std::string::npos) std::from_chars(log.data() + at + 6, log.data() + log.size(), port_);
    EXPECT_NE(port_, 0) << ReadFile(dir + "/server.log");
  }
  ~FolderServer() {
    std::string pid = ReadFile(dir_ + "/server.pid");
    while (!pid.empty() && (pid.back() == '\n' || pid.back() == '\r')) pid.pop_back();
    if (!pid.empty()) RunTool("kill " + q(pid));
  }
  std::string URL() const { return "http://127.0.0.1:" + pdftest::Num(port_); }

 private:
  std::string dir_;
  int port_ = 0;
};

// The PKI of make_pki.sh in a folder of its own, served for its CRLs.
struct PKI {
  std::string root;  // served folder
  std::string dir;   // root + "/pki"
  std::unique_ptr<FolderServer> server;

  PKI() {
    root = testsupport::ScratchDir("verify-pki");
    server = std::make_unique<FolderServer>(root);
    dir = root + "/pki";
    auto r = RunTool("sh " + q(testsupport::SourceDir() + "/tests/verify/make_pki.sh") + " " + q(dir) + " " +
                     q(server->URL() + "/pki"));
    EXPECT_EQ(r.exitCode, 0) << r.output;
  }
  std::string path(const std::string& file) const { return dir + "/" + file; }
  cms::CertPtr cert(const std::string& name) const {
    auto c = cms::ParseCertificate(ReadFile(path(name + ".der")));
    EXPECT_TRUE(c.ok()) << name;
    return c.ok() ? *c : nullptr;
  }
};

// A timestamp server in the process: `openssl ts -reply` run under faketime, so that the token says
// the given UTC time. With a signer other than a configured authority, the token's TSTInfo is
// signed again by that certificate with `openssl cms -sign` (openssl's TSA refuses a certificate
// without the timeStamping usage).
class OpensslTSA : public sys::HttpTransport {
 public:
  OpensslTSA(const PKI& pki, std::string config, std::string at, std::string resignWith = "")
      : pki_(pki), config_(std::move(config)), at_(std::move(at)), resign_(std::move(resignWith)) {}

  base::Result<sys::HttpResponse> Do(const base::Context&, const sys::HttpRequest& req) override {
    const std::string dir = testsupport::ScratchDir("tsa-reply");
    WriteFile(dir + "/q.tsq", req.body);
    const std::string faked = "cd " + q(pki_.dir) + " && TZ=UTC " + testsupport::FakeTime(at_);
    auto r = RunTool(faked + "openssl ts -reply -config " + q(config_ + ".cnf") + " -queryfile " + q(dir + "/q.tsq") +
                     " -out " + q(dir + "/r.tsr") + " 2>&1");
    if (r.exitCode != 0) return base::New("openssl ts -reply: " + r.output);
    std::string reply = ReadFile(dir + "/r.tsr");
    if (!resign_.empty()) {
      r = RunTool(
          faked + "openssl ts -reply -in " + q(dir + "/r.tsr") + " -token_out -out " + q(dir + "/tok.der") +
          " && openssl cms -verify -noverify -inform DER -in " + q(dir + "/tok.der") + " -out " + q(dir + "/tst.der") +
          " && TZ=UTC " + testsupport::FakeTime(at_) +
          "openssl cms -sign -nodetach -binary -econtent_type 1.2.840.113549.1.9.16.1.4 -md sha256 -nosmimecap" +
          " -in " + q(dir + "/tst.der") + " -signer " + q(resign_ + ".pem") + " -inkey " + q(resign_ + ".key") +
          " -outform DER -out " + q(dir + "/tok2.der") + " 2>&1");
      if (r.exitCode != 0) return base::New("re-signing the token: " + r.output);
      reply = cms::der::Sequence(
          {cms::der::Sequence({cms::der::EncodeInteger(std::string(1, '\0'))}), ReadFile(dir + "/tok2.der")});
    }
    sys::HttpResponse resp;
    resp.status = 200;
    resp.body = reply;
    return resp;
  }

 private:
  const PKI& pki_;
  std::string config_, at_, resign_;
};

// A timestamp client that asks tsa.
inline cms::TSAClient ClientOf(std::shared_ptr<sys::HttpTransport> tsa) {
  cms::TSAClient client;
  client.URL = "http://tsa.invalid/";
  client.HTTP = cms::TSAHttp{std::move(tsa), std::chrono::milliseconds(0), "", ""};
  return client;
}

// Signs dir/in into dir/out with poppler's signer over NSS (which writes the CMS with indefinite
// lengths), with the key of the PKI's signer; the NSS database is made in dir on first use.
inline void SignWithPdfsig(const PKI& pki, const std::string& dir, const std::string& in, const std::string& out,
                           const std::string& field) {
  auto run = [&](const std::string& cmd) {
    auto r = RunTool("cd " + q(dir) + " && " + cmd + " 2>&1");
    EXPECT_EQ(r.exitCode, 0) << cmd << "\n" << r.output;
  };
  run("test -d nss || (mkdir nss && openssl pkcs12 -export -inkey " + q(pki.path("signer.key")) + " -in " +
      q(pki.path("signer.pem")) + " -name popsig -passout pass: -out p.p12 && certutil -N -d sql:nss --empty-password" +
      " && pk12util -i p.p12 -d sql:nss -W '')");
  run("pdfsig -add-signature -nssdir sql:nss -nick popsig -new-signature-field-name " + q(field) + " " + q(in) + " " +
      q(out));
}

// A document timestamp in a new invisible field on the first page. The token comes from tsa over
// the SHA-256 of the ranges, or over `imprintOf` when that is given (a token for other bytes).
inline std::string AddDocTimestamp(const std::string& in, const std::shared_ptr<sys::HttpTransport>& tsa,
                                   const std::string& imprintOf = "") {
  auto r = pdf::Open(in);
  EXPECT_TRUE(r.ok()) << r.error().Message();
  if (!r.ok()) return in;
  pdf::Reader& rd = **r;
  pdf::Update u(rd);
  pdf::Ref sig = u.Reserve();
  pdf::Dict sd = pdf::NewDict();
  sd.Set("Type", pdf::Name{"DocTimeStamp"});
  sd.Set("Filter", pdf::Name{"Adobe.PPKLite"});
  sd.Set("SubFilter", pdf::Name{"ETSI.RFC3161"});
  sd.Set("ByteRange", pdf::ByteRangePlaceholder{});
  sd.Set("Contents", pdf::ContentsPlaceholder{12288});
  u.Set(sig.Num, sd);

  auto pages = rd.Pages();
  EXPECT_TRUE(pages.ok());
  const pdf::Page& first = (*pages)[0];
  pdf::Dict field = pdf::NewDict();
  field.Set("Type", pdf::Name{"Annot"});
  field.Set("Subtype", pdf::Name{"Widget"});
  field.Set("FT", pdf::Name{"Sig"});
  field.Set("T", pdf::String{"Timestamp"});
  field.Set("V", sig);
  field.Set("F", pdf::Object(132));
  field.Set("Rect", pdf::Array{pdf::Object(0), pdf::Object(0), pdf::Object(0), pdf::Object(0)});
  field.Set("P", first.Ref);
  pdf::Ref fref = u.Add(field);
  pdf::Dict page = first.Dict.Copy();
  pdf::Array annots;
  pdf::Object old = rd.R(page.Get("Annots"));
  if (const pdf::Array* a = old.GetArray()) annots = *a;
  annots.push_back(fref);
  page.Set("Annots", annots);
  u.Replace(first.Ref.Num, 0, page);
  // The form as the earlier signer left it, with one more field.
  pdf::Dict cat = rd.Catalog()->Copy();
  const pdf::Ref* formRef = cat.Get("AcroForm").GetRef();
  EXPECT_TRUE(formRef) << "pdfsig writes an indirect form";
  if (!formRef) return in;
  pdf::Dict form = rd.R(cat.Get("AcroForm")).GetDict().Copy();
  pdf::Array fields;
  pdf::Object oldFields = rd.R(form.Get("Fields"));
  if (const pdf::Array* a = oldFields.GetArray()) fields = *a;
  fields.push_back(fref);
  form.Set("Fields", fields);
  u.Replace(formRef->Num, rd.Gen(formRef->Num), form);

  auto w = u.write();
  EXPECT_TRUE(w.ok()) << w.error().Message();
  if (!w.ok()) return in;
  std::string br = "[0 " + pdftest::Num(w->contentsStart) + " " + pdftest::Num(w->contentsEnd) + " " +
                   pdftest::Num(w->size() - w->contentsEnd) + "]";
  br.insert(br.size() - 1, static_cast<std::size_t>(w->byteRangeLen) - br.size(), ' ');
  w->tail.replace(static_cast<std::size_t>(w->byteRangePos) - in.size(), br.size(), br);
  const std::size_t before = static_cast<std::size_t>(w->contentsStart) - in.size();
  const std::size_t after = static_cast<std::size_t>(w->contentsEnd) - in.size();
  const std::string ranges = in + w->tail.substr(0, before) + w->tail.substr(after);
  auto token = verifytest::ClientOf(tsa).Timestamp(sys::SHA256(imprintOf.empty() ? ranges : imprintOf));
  EXPECT_TRUE(token.ok()) << token.error().Message();
  if (!token.ok()) return in;
  const std::string hex = base::HexEncode(*token);
  w->tail.replace(before + 1, hex.size(), hex);
  return in + w->tail;
}

}  // namespace verifytest
