// The program over the fake platform (its application, workflow and local server), and curl as
// the server's client: the starting point of the server's and the calls' tests. curl runs on the
// host (also for the Windows build under wine), so every case crosses a real socket.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>

#include "cmd/kestrova/program.h"
#include "internal/base/text.h"
#include "tests/support/app_fixture.h"
#include "tests/support/tool.h"
#include "tests/support/witness.h"

namespace testsupport {

struct Reply {
  int status = 0;
  std::string head;  // the status line and headers of the last answer
  std::string body;
  std::string out;  // what -w printed after the status (several answers: one line each)
  // The value of a header of the last answer ("" when absent), name in any case.
  std::string header(std::string_view name) const {
    std::string last;
    std::size_t at = 0;
    while (at < head.size()) {
      std::size_t end = head.find('\n', at);
      if (end == std::string::npos) end = head.size();
      std::string_view line(head.data() + at, end - at);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      const std::size_t colon = line.find(':');
      if (colon != std::string_view::npos && base::EqualFold(line.substr(0, colon), name)) {
        std::string_view v = line.substr(colon + 1);
        while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
        last = std::string(v);
      }
      if (line.rfind("HTTP/", 0) == 0) last.clear();  // a new answer begins
      at = end + 1;
    }
    return last;
  }
};

struct ServerFixture : AppFixture {
  std::unique_ptr<shell::Program> program;
  // The program's parts (null when it could not be made); program.reset() ends them.
  desktop::App* app = nullptr;
  desktop::LocalServer* srv = nullptr;
  std::string dir;
  int n = 0;

  explicit ServerFixture(const std::string& name, desktop::ServerOptions opts = {}) : AppFixture(name) {
    shell::ProgramOptions po;
    po.clock = clock;
    po.server = std::move(opts);
    auto p = shell::Program::New(plat, std::move(po));
    EXPECT_TRUE(p.ok()) << p.error().Message();
    if (p.ok()) {
      program = std::move(*p);
      app = &program->app();
      srv = &program->server();
    }
    dir = root + "/curl";
    RunTool("mkdir -p " + ShellQuote(dir));
  }

  std::string url(std::string_view path) const { return "http://" + srv->Addr() + std::string(path); }
  std::string tokenHeader() const { return " -H " + ShellQuote("X-KX-Token: " + srv->Token()); }

  // curl with the arguments (already quoted); the body of the last answer, its headers and status.
  Reply curl(const std::string& args) {
    const std::string base = dir + "/" + std::to_string(++n);
    ToolResult r = RunTool("curl -sS --max-time 170 -o " + ShellQuote(base + ".body") + " -D " +
                           ShellQuote(base + ".head") + " -w '%{http_code}\\n' " + args + " 2>" +
                           ShellQuote(base + ".err") + "; cat " + ShellQuote(base + ".err"));
    Reply rep;
    rep.head = ReadFile(base + ".head");
    rep.body = ReadFile(base + ".body");
    rep.out = r.output;
    // The status of the last answer: the last "HTTP/1.1 NNN" line of the headers.
    const std::size_t at = rep.head.rfind("HTTP/1.1 ");
    if (at != std::string::npos) rep.status = std::atoi(rep.head.c_str() + at + 9);
    return rep;
  }
  // A call with the token: POST /api/<name> with the body (none when empty).
  Reply call(const std::string& name, const std::string& body = "") {
    return curl("-X POST" + tokenHeader() + (body.empty() ? std::string() : " --data-binary " + ShellQuote(body)) +
                " -H 'Content-Type: application/json' " + ShellQuote(url("/api/" + name)));
  }
  // jq -c of a JSON text: the compact result of the filter (keys in the order of the text).
  std::string jq(const std::string& json, const std::string& filter) {
    const std::string file = dir + "/" + std::to_string(++n) + ".json";
    WriteFile(file, json);
    ToolResult r = RunTool("jq -c " + ShellQuote(filter) + " " + ShellQuote(file));
    std::string out = r.output;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
  }
};

}  // namespace testsupport
