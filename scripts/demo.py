"""The main job of dnsagent, shown inside the sandbox: queries to 127.0.0.1:53 leave tagged with the
stored token, reach the stand-in filtering resolver, and the answers come back."""
import os
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "e2e"))
from harness import Agent, Resolver, dig_short, wait_for  # noqa: E402

TOKEN = 20250131


def main():
    workdir = tempfile.mkdtemp(prefix="demo-", dir="/tmp")
    resolver = Resolver(workdir)
    resolver.start()
    agent = Agent(workdir)
    agent.write_settings("[USER]\nTOKEN=%d\n" % TOKEN)
    agent.start()
    try:
        print("dnsagent runs in the sandbox; stored token %d; filtering resolver stand-in at 127.0.0.2\n" % TOKEN)
        print("%-24s %-16s | %s" % ("query to 127.0.0.1:53", "answer", "what the filtering resolver saw"))
        print("-" * 90)
        for name in ["www.example.test", "mail.example.test", "blocked.example.test", "nosuch.example.test"]:
            resolver.clear()
            answer = " ".join(dig_short(name)) or "(no address)"
            seen = wait_for(lambda: [q for q in resolver.queries() if q.get("name") == name], what=name)[-1]
            print("%-24s %-16s | name=%s type=%s token=%s tag record %s" % (
                name, answer, seen["name"], seen["type"], seen["token"], "ok" if seen.get("tag_ok") else "BAD"))
        print("\nblocked.example.test is on the blocklist of the token's profile: its answer is the block-page"
              " server 127.0.0.3.")
        print("\nThe service's log:\n" + agent.output())
    finally:
        agent.stop()
        resolver.stop()


if __name__ == "__main__":
    main()
