"""A kavi-serve process for the stress scripts: started with an environment, called through its
bridge with the run's secret, and killed without warning."""
import json
import re
import signal
import subprocess
import urllib.request


class Server:
    def __init__(self, serve, env, timeout=20):
        self.timeout = timeout
        self.proc = subprocess.Popen([serve], env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        line = self.proc.stdout.readline()
        m = re.search(r"http://127\.0\.0\.1:(\d+)/#token=([0-9a-f]+)", line)
        if not m:
            raise SystemExit(f"kavi-serve did not start: {line!r}")
        self.base = f"http://127.0.0.1:{m.group(1)}"
        self.token = m.group(2)

    def call(self, name, args):
        req = urllib.request.Request(
            f"{self.base}/ipc/{name.replace('|', '%7C')}",
            data=json.dumps(args).encode(),
            headers={"Authorization": f"Bearer {self.token}", "Content-Type": "application/json"},
            method="POST",
        )
        with urllib.request.urlopen(req, timeout=self.timeout) as res:
            return json.loads(res.read())

    def kill(self):
        self.proc.send_signal(signal.SIGKILL)
        self.proc.wait()
