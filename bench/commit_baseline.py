#!/usr/bin/python3
"""What one process that commits every registration on its own gets from this disk: SQLite in WAL
mode with synchronous FULL, one INSERT and one COMMIT (one flush) per registration, for about
five seconds. Usage: commit_baseline.py DATABASE"""
import sqlite3
import sys
import time

db = sqlite3.connect(sys.argv[1], isolation_level=None)
db.execute("PRAGMA journal_mode = WAL")
db.execute("PRAGMA synchronous = FULL")
db.execute("CREATE TABLE IF NOT EXISTS entry (id INTEGER PRIMARY KEY, points INTEGER, name BLOB)")
count, start = 0, time.monotonic()
while time.monotonic() - start < 5:
    db.execute("BEGIN IMMEDIATE")
    db.execute("INSERT INTO entry (points, name) VALUES (?, ?)", (count * 10 % 2350, b"base"))
    db.execute("COMMIT")
    count += 1
print("%.0f" % (count / (time.monotonic() - start)))
