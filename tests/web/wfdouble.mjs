// The workflow server's test double (tests/wfserver) for the browser tests: its certificates and
// record-signing key made with the openssl command line, the server started on a port of its own,
// and its control calls. The program under test reaches it through KESTROVA_SERVER and trusts its
// CA through KESTROVA_SERVER_ROOTS (see env()).
import { execFileSync, spawn } from "node:child_process";
import { existsSync, readFileSync } from "node:fs";
import { request } from "node:https";
import { join } from "node:path";
import { scratchDir, until } from "./harness.mjs";

export async function startDouble() {
  const dir = scratchDir("wfdouble");
  const sh = (cmd) => execFileSync("sh", ["-c", cmd], { cwd: dir, stdio: "pipe" });
  sh("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 3" +
     " -subj '/CN=Kestrova Test Server CA' -keyout ca.key -out ca.pem" +
     " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign" +
     " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj '/CN=localhost'" +
     " -keyout server.key -out server.csr" +
     " && printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\\nextendedKeyUsage=serverAuth\\nkeyUsage=critical,digitalSignature\\n' > ext.cnf" +
     " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 3 -extfile ext.cnf -out server.pem" +
     " && openssl ecparam -name prime256v1 -genkey -noout -out records.ec" +
     " && openssl pkcs8 -topk8 -nocrypt -in records.ec -out records.key && mkdir -p store");
  const child = spawn(process.env.KX_WFSERVER, [
    "--cert", join(dir, "server.pem"), "--key", join(dir, "server.key"), "--sign-key", join(dir, "records.key"),
    "--port-file", join(dir, "port"), "--store", join(dir, "store"), "--log", join(dir, "requests.log"),
  ], { stdio: ["ignore", "pipe", "pipe"] });
  let out = "";
  child.stdout.on("data", (d) => { out += d; });
  child.stderr.on("data", (d) => { out += d; });
  const portFile = join(dir, "port");
  const port = await until("the double's port", () => {
    if (child.exitCode !== null) throw new Error("the double ended: " + out);
    const p = existsSync(portFile) ? readFileSync(portFile, "utf8").trim() : "";
    return /^\d+$/.test(p) && Number(p);
  });
  const ca = readFileSync(join(dir, "ca.pem"));
  const url = "https://localhost:" + port;

  function control(method, path, body) {
    return new Promise((resolve, reject) => {
      const text = body === undefined ? "" : JSON.stringify(body);
      const req = request(url + path, { method, ca, headers: text ? { "Content-Type": "application/json" } : {} }, (res) => {
        let got = "";
        res.setEncoding("utf8");
        res.on("data", (d) => { got += d; });
        res.on("end", () => {
          if (res.statusCode !== 200) reject(new Error(`${method} ${path}: ${res.statusCode} ${got}`));
          else resolve(got ? JSON.parse(got) : null);
        });
      });
      req.on("error", reject);
      req.end(text);
    });
  }

  return {
    url, dir, control,
    // The environment that points the program at this double.
    env: () => ({ KESTROVA_SERVER: url, KESTROVA_SERVER_ROOTS: join(dir, "ca.pem") }),
    setState: (state) => control("POST", "/_test/state", state),
    requests: () => control("GET", "/_test/requests"),
    agree: (id) => control("POST", "/_test/agree", { id }),
    async stop() {
      if (child.exitCode === null && child.signalCode === null) {
        const ended = new Promise((resolve) => child.once("exit", resolve));
        child.kill("SIGKILL");
        await ended;
      }
    },
  };
}
