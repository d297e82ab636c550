"""What the scripted test servers share: the test CA's server context, the
rule file they reload while running, and running until told to stop."""

import asyncio
import json
import os
import signal
import ssl
import subprocess

HERE = os.path.dirname(os.path.abspath(__file__))


def server_tls_context(folder, tls_dir=None):
    """A server context with the test CA's certificate for 127.0.0.1 and
    localhost, made in tls_dir (default FOLDER/tls) when missing."""
    tls_dir = tls_dir or os.path.join(folder, "tls")
    subprocess.run([os.path.join(HERE, "make-test-ca"), tls_dir], check=True)
    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    context.load_cert_chain(os.path.join(tls_dir, "server-chain.pem"), os.path.join(tls_dir, "server.key"))
    return context


class RuleFile:
    """Rules from a JSON file that a test may replace while the server runs,
    after a fixed list of base rules. A rule with "times" fires that often."""

    def __init__(self, path, base_rules):
        self.path = path
        self.base_rules = [dict(r) for r in base_rules]
        self.stamp = None
        self.loaded = {}
        self.rules = [dict(r) for r in base_rules]

    def reload(self):
        """Reads the file again when it changed; returns its whole object."""
        if self.path:
            try:
                st = os.stat(self.path)
            except FileNotFoundError:
                return self.loaded
            stamp = (st.st_ino, st.st_mtime_ns, st.st_size)
            if stamp != self.stamp:
                self.stamp = stamp
                with open(self.path) as f:
                    self.loaded = json.load(f)
                self.rules = [dict(r) for r in self.base_rules] + [dict(r) for r in self.loaded.get("rules", [])]
        return self.loaded

    def first(self, matches):
        """The first rule that `matches` accepts and that may still fire."""
        self.reload()
        for rule in self.rules:
            if not matches(rule):
                continue
            times = rule.get("times")
            if times is not None:
                if times <= 0:
                    continue
                rule["times"] = times - 1
            return rule
        return None


async def run_until_stopped(*servers):
    """Serves until SIGTERM or SIGINT, or until the test process that started
    us is gone (a crashed test never sends SIGTERM), then closes `servers`."""
    loop = asyncio.get_running_loop()
    stop = asyncio.Event()
    loop.add_signal_handler(signal.SIGTERM, stop.set)
    loop.add_signal_handler(signal.SIGINT, stop.set)
    parent = os.getppid()
    while not stop.is_set() and os.getppid() == parent:
        try:
            await asyncio.wait_for(stop.wait(), 0.5)
        except asyncio.TimeoutError:
            pass
    for server in servers:
        server.close()
