// The test side of the workflow server's double: makes its certificates and record-signing key
// with the openssl command line, starts it as a host process (from both builds), and drives it
// through its control calls.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/sys/http.h"

namespace wftest {

using Json = nlohmann::ordered_json;

class Double {
 public:
  // Starts a fresh double; fails the test (ADD_FAILURE) and leaves port() 0 when it cannot.
  Double();
  ~Double();
  Double(const Double&) = delete;
  Double& operator=(const Double&) = delete;

  int port() const { return port_; }
  // "https://localhost:<port>": the name the server certificate carries.
  std::string URL() const;
  // The test CA that issued the server certificate (trusted only where a test adds it).
  const std::string& CAPEM() const { return caPEM_; }
  // The record-signing key pair: the public key as PEM text, the private key's file.
  const std::string& RecordPublicKeyPEM() const { return recordPubPEM_; }
  std::string RecordKeyPath() const { return dir_ + "/records.key"; }
  const std::string& dir() const { return dir_; }

  // A control call; the answer's JSON (null when it failed, with a test failure).
  Json Control(const std::string& method, const std::string& path, const Json& body = Json());
  void Reset() { (void)Control("POST", "/_test/reset", Json::object()); }
  void AddFault(const Json& fault) { (void)Control("POST", "/_test/faults", fault); }
  void SetState(const Json& state) { (void)Control("POST", "/_test/state", state); }
  void ServeDownload(const Json& spec) { (void)Control("POST", "/_test/download", spec); }
  // The request log, oldest first; clear empties it afterwards.
  Json Log(bool clear = false);
  // Logs in the default user and gives the session token.
  std::string Login();

 private:
  std::string dir_, caPEM_, recordPubPEM_, pid_;
  int port_ = 0;
  std::shared_ptr<sys::HttpTransport> transport_;
};

// One double for the whole test program, made on first use and stopped at the program's end;
// each test resets it.
inline Double* shared = nullptr;
inline Double& Server() {
  if (!shared) shared = new Double();
  return *shared;
}
class SharedEnv : public ::testing::Environment {
 public:
  void TearDown() override {
    delete shared;
    shared = nullptr;
  }
};
[[maybe_unused]] inline auto* const sharedEnv = ::testing::AddGlobalTestEnvironment(new SharedEnv);

// The first header of a logged request with that name (ASCII case ignored), or "" and found
// false.
std::string LoggedHeader(const Json& entry, const std::string& name, bool* found = nullptr);

}  // namespace wftest
