#!/usr/bin/env python3
"""The ranking website under the checkers people's browsers stand for.

Starts the built server on a fresh SQLite ranking, registers a varied ranking through the game's
own script (Japanese names in CP932, a long comment, one name registered many times), and hands
the pages' addresses to check_site.mjs (the Nu HTML Checker and axe-core in Chromium at 1280 and
390 pixels, light and dark, with screenshots into the output folder) and the API's to
check_api.mjs (each answer against the API's own OpenAPI description).

    run_site_checks.py SERVER CHECKERS_DIR OUT_DIR

HAKODROP_SITE_CHECKS_DATABASE, when set, is the address of an empty database to run on instead
(a postgresql://... one, say), which the checks leave filled.
"""
import os
import random
import re
import subprocess
import sys
import tempfile
import urllib.parse
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))

NAMES = ["はこ", "佐藤", "たろう", "ハコドロップ名人", "Alice", "bob", "ｶﾀｶﾅ", "鈴木一郎",
         "Ⅲ世", "～波～", "表示", "ソ", "名前", "<b>tag</b>", "A&B", "とても長いお名前のプレイヤー"]
COMMENTS = ["", "またね", "がんばった！", "初挑戦", "hi", "<script>x</script>",
            "長いコメント" * 40]


def register(base, points, name, age, sex, comment, percent):
    def enc(text):
        return urllib.parse.quote(text.encode("cp932"), safe="")
    query = (f"point={points}&name={enc(name)}&age={enc(age)}&sex={sex}"
             f"&comment={enc(comment[:250])}&percent={percent}")
    with urllib.request.urlopen(f"{base}post_ranking.php?{query}", timeout=20) as answer:
        body = answer.read()
        if body != b"OK.":
            raise RuntimeError(f"registration refused: {body!r}")


def main():
    server, checkers, out = sys.argv[1:4]
    os.makedirs(out, exist_ok=True)
    with tempfile.TemporaryDirectory() as tmp:
        database = (os.environ.get("HAKODROP_SITE_CHECKS_DATABASE")
                    or os.path.join(tmp, "r.sqlite3"))
        proc = subprocess.Popen([server, "--listen", "127.0.0.1:0", "--rate-limit", "0",
                                 "--database", database],
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                env=dict(os.environ, TZ="Asia/Tokyo"))
        try:
            line = proc.stdout.readline()
            found = re.search(r"serving (http://\S+/hakodrop_ranking/)", line)
            if not found:
                raise RuntimeError(f"the server did not start: {line!r}")
            base = found.group(1)
            rng = random.Random(27)
            for i in range(130):
                register(base, rng.randrange(0, 235) * 10, rng.choice(NAMES),
                         str(rng.randrange(6, 80)) if i % 5 else "", rng.choice([-1, 0, 1, 2]),
                         rng.choice(COMMENTS), rng.randrange(0, 101))
            for i in range(150):  # one player's long history
                register(base, rng.randrange(40, 200) * 10, "はこ", "20", 1, "", rng.randrange(30, 100))
            q = lambda text: urllib.parse.quote(text.encode("utf-8"), safe="")
            pages = {
                "all": "list_ranking.php",
                "all-page2": "list_ranking.php?page=2",
                "today": "list_ranking.php?period=today",
                "week": "list_ranking.php?period=week",
                "month": "list_ranking.php?period=month",
                "search": f"list_ranking.php?cs=utf-8&name={q('佐')}",
                "search-none": f"list_ranking.php?cs=utf-8&name={q('見つからない')}",
                "search-empty": "list_ranking.php?cs=utf-8&name=",
                "player": f"list_ranking.php?player={q('はこ')}",
                "player-page2": f"list_ranking.php?player={q('はこ')}&page=2",
                "best": "list_ranking.php?view=best",
                "error-400": "list_ranking.php?period=year",
                "error-404": "list_ranking.php?page=999",
            }
            args = ["node", os.path.join(HERE, "check_site.mjs"), checkers, out]
            args += [f"{key}={base}{path}" for key, path in pages.items()]
            site = subprocess.call(args)
            hako = "はこ".encode("cp932").hex()
            api = ["ranking", "ranking?period=week&offset=3&limit=7", "ranking?offset=200",
                   f"player?key={hako}", f"player?name={q('はこ')}", "player?name=nobody",
                   "histogram?points=1200", "histogram?period=today", f"search?name={q('佐')}",
                   f"search?name={q('見つからない')}", "around?points=1000",
                   "around?period=month&points=0&before=50&after=50", "ranking?limit=0",
                   "around?points=5000", "ranking?after=1200.1.1&limit=5",
                   "ranking?after=0.1.1", f"player?key={hako}&skip=100&limit=20", "best?limit=3",
                   "best?after=1000.1.1", "ranking?period=today&limit=2",
                   "ranking?period=week&after=1200.1.1&limit=5", "around?id=1",
                   "around?period=week&id=2&before=3&after=3", "around?id=999999",
                   "around?id=1&points=5"]
            api_result = subprocess.call(["node", os.path.join(HERE, "check_api.mjs"), checkers,
                                          base + "api/v1/"] + api)
            return site or api_result
        finally:
            proc.terminate()
            proc.wait(timeout=20)


if __name__ == "__main__":
    sys.exit(main())
