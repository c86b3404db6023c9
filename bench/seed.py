#!/usr/bin/python3
"""Fills a ranking database that the server has created with COUNT more entries, fast, for the
benchmark with a large ranking. Usage: seed.py DATABASE COUNT"""
import random
import sqlite3
import sys
import time

path, count = sys.argv[1], int(sys.argv[2])
db = sqlite3.connect(path)
now = int(time.time() * 1000)
rng = random.Random(7)
rows = ((rng.randrange(0, 235) * 10, rng.randrange(0, 101), rng.randrange(-1, 3),
         ("seed%d" % i).encode(), b"20", b"", now - count + i) for i in range(count))
with db:
    db.executemany("INSERT INTO ranking_entry (points, percent, sex, name, age, comment, "
                   "registered_at) VALUES (?, ?, ?, ?, ?, ?, ?)", rows)
    db.execute("UPDATE ranking_change SET version = version + 1, "
               "visible = (SELECT count(*) FROM ranking_entry WHERE hidden = 0) WHERE id = 1")
db.close()
