#!/usr/bin/python3
"""Play a network printer's raw port on 127.0.0.1 for the route scripts.

  listener.py DIR COUNT

Prints the port it listens on, keeps the data of each of the next COUNT
connections that send any in DIR/job-N.pjl and ends; it gives up (status 1) after 120 s.
"""
import os
import socket
import sys

folder, count = sys.argv[1], int(sys.argv[2])
with socket.socket() as server:
    server.bind(("127.0.0.1", 0))
    server.listen(8)
    server.settimeout(120)
    print(server.getsockname()[1], flush=True)
    n = 0
    try:
        while n < count:
            conn, _ = server.accept()
            name = os.path.join(folder, "job-%d.pjl" % (n + 1))
            with conn, open(name, "wb") as out:
                conn.settimeout(60)
                while True:
                    data = conn.recv(65536)
                    if not data:
                        break
                    out.write(data)
            if os.path.getsize(name):
                n += 1  # a connection that sent nothing is no job
    except socket.timeout:
        sys.exit(1)
