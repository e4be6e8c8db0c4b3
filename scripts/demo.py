"""The main job of dnsagent, shown inside the sandbox: queries to 127.0.0.1:53 leave tagged with the
stored token, reach the stand-in filtering resolver, and the answers come back."""
import os
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "e2e"))
from harness import Agent, Resolver, dig_short, wait_for  # noqa: E402
from harness import BlockPage, curl  # noqa: E402

TOKEN = 20250131


def main():
    workdir = tempfile.mkdtemp(prefix="demo-", dir="/tmp")
    resolver = Resolver(workdir)
    resolver.start()
    blockpage = BlockPage(workdir)
    agent = Agent(workdir)
    agent.write_settings("[USER]\nTOKEN=%d\n" % TOKEN)
    agent.start()
    try:
        blockpage.start()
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
        resolver.clear()
        answer = " ".join(dig_short("www.example.test", "+tcp")) or "(no address)"
        seen = wait_for(lambda: [q for q in resolver.queries() if q.get("proto") == "tcp"], what="TCP query")[-1]
        print("\nOver TCP (dig +tcp): www.example.test %s | name=%s token=%s tag record %s" % (
            answer, seen["name"], seen["token"], "ok" if seen.get("tag_ok") else "BAD"))
        wait_for(lambda: "HTTPSNIFFER" in agent.output(), what="block-page relay")
        url = ("http://127.0.0.1:13107/?hostname=blocked.example.test&url=http://blocked.example.test/"
               "&blockpage=127.0.0.3")
        status, text = curl(url)
        print("\nA browser sent to the block page: curl '%s'\nanswer %d, the page shows:" % (url, status))
        for line in text.splitlines():
            if line.startswith("<p id="):
                print("  " + line)
        print("block-page server saw: " + " ".join(r["target"] for r in blockpage.requests()))
        print("\nThe service's log:\n" + agent.output())
    finally:
        agent.stop()
        resolver.stop()
        blockpage.stop()


if __name__ == "__main__":
    main()
