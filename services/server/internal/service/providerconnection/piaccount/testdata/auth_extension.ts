// A stand-in for the sign-in extension: answers the action named in QUORVEL_PI_AUTH_ACTION
// as "pluvo_auth" events. Its account is the file "signed-in" in the pi home; what a
// sign-in does comes from "scenario.json" there, written by the test:
//   {"login":"input"}   report an address, ask for input, sign in when it is "good-code"
//   {"login":"exit"}    report an address and end without completing
//   {"login":"fail","code":"..."}  report a failure with that code and end
//   {"login":"hang"}    report an address and wait (ended by the server)
//   {"login":"badurl"}  report only an address that is not https, then wait for input
//   {"status":"silent"} never answer a status action
// Each run records its environment in "env-<action>.json" and its action in "runs.log".
import * as fs from "node:fs";
import * as path from "node:path";

export default function (pi: any) {
  const home = process.env.PI_CODING_AGENT_DIR ?? "";
  const action = process.env.QUORVEL_PI_AUTH_ACTION ?? "";
  let scenario: any = {};
  try {
    scenario = JSON.parse(fs.readFileSync(path.join(home, "scenario.json"), "utf8"));
  } catch {}
  fs.writeFileSync(path.join(home, `env-${action}.json`), JSON.stringify(process.env));
  fs.appendFileSync(path.join(home, "runs.log"), action + "\n");
  const account = path.join(home, "signed-in");

  pi.on("session_start", (_event: any, ctx: any) => {
    const emit = (event: any) => ctx.ui.notify(JSON.stringify({ type: "pluvo_auth", ...event }), "info");
    const end = () => setTimeout(() => process.exit(0), 50);
    const status = () => ({ event: "status", status: fs.existsSync(account) ? "loggedIn" : "loggedOut", piVersion: "0.73.1" });

    if (action === "status") {
      if (scenario.status !== "silent") emit(status());
      return;
    }
    if (action === "logout") {
      fs.rmSync(account, { force: true });
      emit(status());
      return;
    }
    // Not awaited here: pi answers no command while session_start is still running.
    (async () => {
      const mode = scenario.login ?? "input";
      if (mode === "fail") {
        emit({ event: "failed", code: scenario.code ?? "" });
        end();
        return;
      }
      if (mode === "badurl") {
        emit({ event: "url", authUrl: "http://auth.example.test/authorize" });
        emit({ event: "url", authUrl: "https://user@auth.example.test/authorize" });
      } else {
        emit({ event: "url", authUrl: "https://auth.example.test/authorize?state=s1" });
      }
      if (mode === "exit") {
        end();
        return;
      }
      if (mode === "hang") return;
      const value = await ctx.ui.input("Paste the callback address", "");
      fs.writeFileSync(path.join(home, "input.txt"), value ?? "");
      if (value === "good-code") {
        fs.writeFileSync(account, "1");
        emit({ event: "completed" });
      } else {
        emit({ event: "failed", code: "bad_code" });
      }
      end();
    })();
  });
}
