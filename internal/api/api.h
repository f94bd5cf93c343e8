// The workflow server's wire records. JSON keys are those of each record's Fields list; "omit"
// marks a key left out when its value is empty. Times travel as RFC 3339 texts with their offset;
// a zero time is an absent one.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "internal/api/json.h"
#include "internal/base/time.h"

namespace api {

// The server's error: used as an error value, its text is the message alone.
struct Error {
  std::string Code;     // "code"
  std::string Message;  // "message"
};
template <class V>
void Fields(V& v, Error& r) {
  v("code", r.Code);
  v("message", r.Message);
}

// The body of every error answer.
struct ErrorBody {
  Error Err;  // "error"
};
template <class V>
void Fields(V& v, ErrorBody& r) {
  v("error", r.Err);
}

struct TimeResponse {
  base::Time Now;  // "now"
};
template <class V>
void Fields(V& v, TimeResponse& r) {
  v("now", r.Now);
}

struct CountResponse {
  std::int32_t Todo = 0;  // "todo": requests waiting for the user
};
template <class V>
void Fields(V& v, CountResponse& r) {
  v("todo", r.Todo);
}

struct NamedCert {
  std::string Name;    // "name": display name
  std::string Serial;  // "serial": hexadecimal
};
template <class V>
void Fields(V& v, NamedCert& r) {
  v("name", r.Name);
  v("serial", r.Serial);
}

struct ChangePasswordRequest {
  std::string Old, New;
};
template <class V>
void Fields(V& v, ChangePasswordRequest& r) {
  v("old", r.Old);
  v("new", r.New);
}

struct ActionInput {
  std::string Comment;
  std::map<std::string, std::string> Hashes;  // file id to the SHA-256 of the version acted on
};
template <class V>
void Fields(V& v, ActionInput& r) {
  v.omit("comment", r.Comment);
  v.omit("hashes", r.Hashes);
}

struct LoginRequest {
  std::string Phone;  // telephone number or user name as typed, trimmed
  std::string Password;
  std::string DeviceID;
  std::string Client = "desktop";
};
template <class V>
void Fields(V& v, LoginRequest& r) {
  v("phone", r.Phone);
  v("password", r.Password);
  v.omit("deviceId", r.DeviceID);
  v("client", r.Client);
}

struct User {
  std::string ID, Name, Username, Phone, Email, Title;
  std::string Role;  // "admin" for an organisation administrator
  std::string TenantID, TenantName;
  std::vector<std::string> CertSerials;        // when present, only these may sign requests
  std::vector<std::string> RemoteSignSerials;  // whose agreed steps may be signed automatically
  std::vector<NamedCert> Certs;
  bool MustChangePassword = false;
};
template <class V>
void Fields(V& v, User& r) {
  v("id", r.ID);
  v("name", r.Name);
  v.omit("username", r.Username);
  v("phone", r.Phone);
  v.omit("email", r.Email);
  v.omit("title", r.Title);
  v("role", r.Role);
  v("tenantId", r.TenantID);
  v("tenantName", r.TenantName);
  v.omit("certSerials", r.CertSerials);
  v.omit("remoteSignSerials", r.RemoteSignSerials);
  v.omit("certs", r.Certs);
  v.omit("mustChangePassword", r.MustChangePassword);
}

struct LoginResponse {
  std::string Token;   // may be missing
  base::Time Expires;  // not used
  User U;
};
template <class V>
void Fields(V& v, LoginResponse& r) {
  v("token", r.Token);
  v("expires", r.Expires);
  v("user", r.U);
}

struct Colleague {
  std::string ID, Name, Title, Phone;
  bool Self = false;  // the user himself
  std::vector<NamedCert> Certs;
};
template <class V>
void Fields(V& v, Colleague& r) {
  v("id", r.ID);
  v("name", r.Name);
  v.omit("title", r.Title);
  v.omit("phone", r.Phone);
  v.omit("self", r.Self);
  v.omit("certs", r.Certs);
}

// A signature box: page from 1 (0 = last), x and y as fractions of the displayed page from its
// top-left corner, w and h in PDF points.
struct Box {
  std::int32_t Page = 0;
  double X = 0, Y = 0, W = 0, H = 0;
  bool All = false;  // on every page
  std::string Cert;  // serial of the certificate that is to sign here
};
template <class V>
void Fields(V& v, Box& r) {
  v("page", r.Page);
  v("x", r.X);
  v("y", r.Y);
  v("w", r.W);
  v("h", r.H);
  v.omit("all", r.All);
  v.omit("cert", r.Cert);
}

struct StepInput {
  std::string Kind;  // "approve" or "sign"
  std::string UserID;
  std::vector<std::vector<Box>> Boxes;  // signing step: one list per file, in the files' order
};
template <class V>
void Fields(V& v, StepInput& r) {
  v("kind", r.Kind);
  v("userId", r.UserID);
  v.omit("boxes", r.Boxes);
}

struct CreateRequest {
  std::string Title, Note;
  base::Time Deadline;
  std::vector<StepInput> Steps;  // in the order they are worked
};
template <class V>
void Fields(V& v, CreateRequest& r) {
  v("title", r.Title);
  v.omit("note", r.Note);
  v.omit("deadline", r.Deadline);
  v("steps", r.Steps);
}

struct SignedMeta {
  std::string StepID;
  std::string CertSerial;  // serial of the signing certificate
  std::string SignerCN;    // common name, or the organisation when there is none
  bool Auto = false;       // signed automatically
};
template <class V>
void Fields(V& v, SignedMeta& r) {
  v("stepId", r.StepID);
  v("certSerial", r.CertSerial);
  v("signerCN", r.SignerCN);
  v.omit("auto", r.Auto);
}

// One line of a request's history.
struct Event {
  base::Time At;
  std::string UserName, Action, Comment;
};
template <class V>
void Fields(V& v, Event& r) {
  v("at", r.At);
  v("userName", r.UserName);
  v("action", r.Action);
  v.omit("comment", r.Comment);
}

struct File {
  std::string ID, Name;
  std::int32_t Pages = 0;
  std::int64_t Size = 0;  // of the version first sent (unused here)
  std::string SHA256;     // of the version first sent (unused here)
  std::string Current;    // SHA-256 of the current version, hexadecimal in any case
  std::int64_t CurrentSize = 0;
  std::int32_t Version = 0;
  std::int32_t Signatures = 0;  // in the current version
};
template <class V>
void Fields(V& v, File& r) {
  v("id", r.ID);
  v("name", r.Name);
  v("pages", r.Pages);
  v("size", r.Size);
  v("sha256", r.SHA256);
  v("current", r.Current);
  v("currentSize", r.CurrentSize);
  v("version", r.Version);
  v("signatures", r.Signatures);
}

struct Step {
  std::string ID;
  std::string Kind;  // "approve" or "sign"
  std::string UserID, UserName, UserTitle;
  std::string Status;  // "waiting", "pending", "agreed", "done", "rejected"
  std::string Comment;
  base::Time At, AgreedAt;
  std::map<std::string, std::string> Hashes;  // file id to the SHA-256 the signer agreed to
  std::string SignerCN, CertSerial;
  std::map<std::string, std::vector<Box>> Boxes;  // file id to where this step's signatures go
  bool Auto = false;
};
template <class V>
void Fields(V& v, Step& r) {
  v("id", r.ID);
  v("kind", r.Kind);
  v("userId", r.UserID);
  v("userName", r.UserName);
  v.omit("userTitle", r.UserTitle);
  v("status", r.Status);
  v.omit("comment", r.Comment);
  v.omit("at", r.At);
  v.omit("agreedAt", r.AgreedAt);
  v.omit("hashes", r.Hashes);
  v.omit("signerCN", r.SignerCN);
  v.omit("certSerial", r.CertSerial);
  v.omit("boxes", r.Boxes);
  v.omit("auto", r.Auto);
}

struct Request {
  std::string ID, Title, Note, TenantID, CreatorID, CreatorName;
  base::Time CreatedAt, UpdatedAt, Deadline;
  std::string Status;        // "pending", "completed", "rejected", "cancelled"
  std::int32_t Current = 0;  // index of the current step
  std::vector<Step> Steps;
  std::vector<File> Files;
  std::vector<Event> History;
  std::string MyAction;  // not used

  // The status line shown wherever the request is listed.
  std::string StatusText() const;
};
template <class V>
void Fields(V& v, Request& r) {
  v("id", r.ID);
  v("title", r.Title);
  v.omit("note", r.Note);
  v("tenantId", r.TenantID);
  v("creatorId", r.CreatorID);
  v("creatorName", r.CreatorName);
  v("createdAt", r.CreatedAt);
  v("updatedAt", r.UpdatedAt);
  v.omit("deadline", r.Deadline);
  v("status", r.Status);
  v("current", r.Current);
  v("steps", r.Steps);
  v("files", r.Files);
  v.omit("history", r.History);
  v.omit("myAction", r.MyAction);
}

struct RequestList {
  std::vector<Request> Items;
  std::int32_t Todo = 0;
};
template <class V>
void Fields(V& v, RequestList& r) {
  v("items", r.Items);
  v("todo", r.Todo);
}

// One certificate of the machine, reported with the user's consent.
struct CertReport {
  std::string Serial, Thumbprint, SubjectCN, Org, TaxCode;
  std::string PersonalID;  // masked
  std::string Email, IssuerCN, IssuerOrg;
  base::Time NotBefore, NotAfter;
};
template <class V>
void Fields(V& v, CertReport& r) {
  v("serial", r.Serial);
  v("thumbprint", r.Thumbprint);
  v("subjectCN", r.SubjectCN);
  v.omit("org", r.Org);
  v.omit("taxCode", r.TaxCode);
  v.omit("personalId", r.PersonalID);
  v.omit("email", r.Email);
  v("issuerCN", r.IssuerCN);
  v.omit("issuerOrg", r.IssuerOrg);
  v("notBefore", r.NotBefore);
  v("notAfter", r.NotAfter);
}

struct HelloRequest {
  std::string DeviceID;  // the full device id
  std::string Machine, OS, AppVersion;
  base::Time LocalTime;
  bool Consent = false;
  std::string ContactPhone;
  std::vector<CertReport> Certs;
};
template <class V>
void Fields(V& v, HelloRequest& r) {
  v("deviceId", r.DeviceID);
  v("machine", r.Machine);
  v("os", r.OS);
  v("appVersion", r.AppVersion);
  v("localTime", r.LocalTime);
  v("consent", r.Consent);
  v.omit("contactPhone", r.ContactPhone);
  v.omit("certs", r.Certs);
}

// The signed records stay JSON exactly as received: they are stored as they came and verified
// on every read.
struct HelloResponse {
  Json Policy;  // signed organisation settings, null when absent
  Json Update;  // signed update offer, null when absent
  base::Time ServerTime;
};
template <class V>
void Fields(V& v, HelloResponse& r) {
  v("policy", r.Policy);
  v.omit("update", r.Update);
  v("serverTime", r.ServerTime);
}

// Only the ASCII digits of a telephone number; a leading "84" before nine or more digits becomes
// "0", and nine digits without a leading "0" get one in front.
std::string NormalizePhone(std::string_view text);

}  // namespace api
