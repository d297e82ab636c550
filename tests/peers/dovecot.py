#!/usr/bin/python3
"""A private Dovecot for tests: IMAP and POP3 on free loopback ports, plain,
STARTTLS and implicit TLS, everything (config, sockets, state, mail, log)
inside one folder.

    dovecot.py --dir FOLDER [--tls-dir CA_FOLDER] [--restricted] [--no-special-folders]
               [--idle-keepalive SECONDS] [--mbox]

Prints one line when every port accepts connections:

    READY imap=PORT imaps=PORT pop3=PORT pop3s=PORT pid=DOVECOT_PID

then runs until SIGTERM/SIGINT or until its parent dies, and stops Dovecot
on the way out. Users (passwd-file FOLDER/users):

    alice / alice-secret            password login (LOGIN, AUTH PLAIN, USER/PASS)
    tokenuser / ya29.test-token     the token is the password, for XOAUTH2

Mail is Maildir++ under FOLDER/home/USER/Maildir (a folder "a/b" lives in
".a.b"), owned by the uid running this script; tests may drop message files
into new/ or cur/ while the server runs. Under root the mail belongs to the
"mail" user (Dovecot refuses uid 0), so files dropped in must be chowned to
the owner of the Maildir folder, and FOLDER itself is opened to others (0755).

--restricted leaves MOVE, UIDPLUS, CONDSTORE, QRESYNC and IDLE out of the
capability list (the commands still work; clients must not use them).

--mbox keeps the mail in mbox files instead, one a mailbox under
FOLDER/home/USER/mail (INBOX is the file "inbox"), as Dovecot writes them.

--no-special-folders makes no mailbox but INBOX (Drafts, Sent, Trash, Junk
and Archive otherwise exist with their special-use attributes), as a fresh
account on a server that leaves them to the client.
"""

import argparse
import grp
import os
import pwd
import signal
import socket
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
DOVECOT = "/usr/sbin/dovecot"

USERS = [("alice", "alice-secret"), ("tokenuser", "ya29.test-token")]

# Dovecot 2.3's capabilities after login, minus the extensions the fallback
# paths of a client must do without.
RESTRICTED_CAPABILITY = ("IMAP4rev1 SASL-IR LOGIN-REFERRALS ID ENABLE LITERAL+ "
                         "SORT SORT=DISPLAY THREAD=REFERENCES THREAD=REFS "
                         "THREAD=ORDEREDSUBJECT MULTIAPPEND URL-PARTIAL CATENATE "
                         "UNSELECT CHILDREN NAMESPACE URLAUTH I18NLEVEL=1 ESEARCH "
                         "ESORT SEARCHRES WITHIN CONTEXT=SEARCH LIST-STATUS BINARY "
                         "SPECIAL-USE")

CONFIG = """\
protocols = imap pop3
listen = 127.0.0.1
base_dir = {dir}/run
state_dir = {dir}/state
instance_name = lw-test-{tag}
log_path = {dir}/dovecot.log
info_log_path = {dir}/dovecot.log
debug_log_path = {dir}/dovecot.log
auth_verbose = yes
{users_part}
first_valid_uid = {uid}
first_valid_gid = {gid}
mail_location = {mail_location}
mail_fsync = never
mail_max_userip_connections = 200
mailbox_idle_check_interval = 1 secs
imap_idle_notify_interval = {keepalive}
{capability}
disable_plaintext_auth = no
auth_mechanisms = plain login xoauth2
# Tests refuse logins on purpose: keep the delay after each short (see
# also service anvil below).
auth_failure_delay = 0
ssl = yes
ssl_cert = <{tls}/server-chain.pem
ssl_key = <{tls}/server.key
ssl_min_protocol = TLSv1.2
pop3_uidl_format = %08Xu%08Xv

passdb {{
  driver = passwd-file
  args = scheme=PLAIN username_format=%u {dir}/users
}}
userdb {{
  driver = passwd-file
  args = username_format=%u {dir}/users
}}

namespace inbox {{
  inbox = yes
  separator = /
{special_folders}}}

service imap-login {{
  inet_listener imap {{
    address = 127.0.0.1
    port = {imap}
  }}
  inet_listener imaps {{
    address = 127.0.0.1
    port = {imaps}
    ssl = yes
  }}
{login_service}
}}
service pop3-login {{
  inet_listener pop3 {{
    address = 127.0.0.1
    port = {pop3}
  }}
  inet_listener pop3s {{
    address = 127.0.0.1
    port = {pop3s}
    ssl = yes
  }}
{login_service}
}}
# No growing penalty for every later login from 127.0.0.1 after a failure.
service anvil {{
  unix_listener anvil-auth-penalty {{
    mode = 0
  }}
{anvil_service}
}}
service imap {{
  process_limit = 200
{rawlog}
}}
service pop3 {{
  process_limit = 200
}}
"""


SPECIAL_FOLDERS = """\
  mailbox Drafts {
    special_use = \\Drafts
    auto = subscribe
  }
  mailbox Sent {
    special_use = \\Sent
    auto = subscribe
  }
  mailbox Trash {
    special_use = \\Trash
    auto = subscribe
  }
  mailbox Junk {
    special_use = \\Junk
    auto = subscribe
  }
  mailbox Archive {
    special_use = \\Archive
    auto = subscribe
  }
"""


# One mbox file a mailbox (INBOX is HOME/mail/inbox), as Dovecot writes them.
MBOX_LOCATION = "mbox:~/mail:INBOX=~/mail/inbox"


def free_ports(count):
    """Ports the kernel just handed out; a collision with another test is
    still possible before Dovecot binds them, so the caller retries."""
    sockets = []
    for _ in range(count):
        s = socket.socket()
        s.bind(("127.0.0.1", 0))
        sockets.append(s)
    ports = [s.getsockname()[1] for s in sockets]
    for s in sockets:
        s.close()
    return ports


def accepts(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.5):
            return True
    except OSError:
        return False


def mail_owner():
    """The uid and gid the users' mail processes run as. Dovecot never gives
    mail to uid 0, so under root the mail belongs to the system's "mail" user."""
    if os.getuid() != 0:
        return os.getuid(), os.getgid()
    for name in ("mail", "nobody"):
        try:
            entry = pwd.getpwnam(name)
            return entry.pw_uid, entry.pw_gid
        except KeyError:
            pass
    sys.exit("no unprivileged user to own the test mail")


def write_config(args, ports):
    uid, gid = mail_owner()
    if uid == 0:
        # Dovecot's own unprivileged users run the login and internal processes.
        users_part = ""
        login_service = anvil_service = ""
    else:
        # Without root everything runs as us, and the login processes cannot chroot.
        me = pwd.getpwuid(uid).pw_name
        group = grp.getgrgid(gid).gr_name
        users_part = (f"default_login_user = {me}\ndefault_internal_user = {me}\n"
                      f"default_internal_group = {group}")
        login_service = "  chroot =\n  user = $default_login_user"
        anvil_service = "  chroot ="
    capability = f"imap_capability = {RESTRICTED_CAPABILITY}" if args.restricted else ""
    keepalive = f"{args.idle_keepalive} secs" if args.idle_keepalive else "2 mins"
    # Every IMAP session's traffic in HOME/dovecot.rawlog/*.in and *.out.
    rawlog = ("  executable = imap postlogin\n}\nservice postlogin {\n  executable = script-login -d rawlog\n"
              "  unix_listener postlogin {\n  }") if args.rawlog else ""
    with open(os.path.join(args.dir, "dovecot.conf"), "w") as f:
        f.write(CONFIG.format(dir=args.dir, tls=args.tls_dir, tag=os.getpid(), users_part=users_part,
                              uid=uid, gid=gid, capability=capability, keepalive=keepalive,
                              login_service=login_service, anvil_service=anvil_service, rawlog=rawlog,
                              special_folders="" if args.no_special_folders else SPECIAL_FOLDERS,
                              mail_location=MBOX_LOCATION if args.mbox else "maildir:~/Maildir", **ports))


def prepare(args):
    os.makedirs(args.dir, exist_ok=True)
    for sub in ("run", "state"):
        os.makedirs(os.path.join(args.dir, sub), exist_ok=True)
    subprocess.run([os.path.join(HERE, "make-test-ca"), args.tls_dir], check=True)
    uid, gid = mail_owner()
    with open(os.path.join(args.dir, "users"), "w") as f:
        for name, password in USERS:
            home = os.path.join(args.dir, "home", name)
            if args.mbox:
                os.makedirs(os.path.join(home, "mail"), exist_ok=True)
            else:
                for sub in ("cur", "new", "tmp"):
                    os.makedirs(os.path.join(home, "Maildir", sub), exist_ok=True)
            if args.rawlog:
                os.makedirs(os.path.join(home, "dovecot.rawlog"), exist_ok=True)
            f.write(f"{name}:{{PLAIN}}{password}:{uid}:{gid}::{home}::\n")
    for root, _, _ in os.walk(os.path.join(args.dir, "home")):
        os.chown(root, uid, gid)
    if os.getuid() == 0:
        # The auth and mail processes run as other users and must reach the
        # users file and the homes.
        os.chmod(args.dir, 0o755)
        os.chmod(os.path.join(args.dir, "home"), 0o755)
        os.chmod(os.path.join(args.dir, "users"), 0o644)


def start(args):
    """Starts Dovecot and waits for its listeners; returns (process, ports)."""
    log = os.path.join(args.dir, "dovecot.log")
    for attempt in range(5):
        ports = dict(zip(("imap", "imaps", "pop3", "pop3s"), free_ports(4)))
        write_config(args, ports)
        proc = subprocess.Popen([DOVECOT, "-F", "-c", os.path.join(args.dir, "dovecot.conf")],
                                stdin=subprocess.DEVNULL, stdout=sys.stderr, stderr=sys.stderr)
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline and proc.poll() is None:
            if all(accepts(p) for p in ports.values()):
                return proc, ports
            time.sleep(0.05)
        if proc.poll() is None:
            stop(proc)
            sys.exit(f"dovecot did not open its ports in time; see {log}")
        text = open(log, errors="replace").read() if os.path.exists(log) else ""
        if "Address already in use" not in text:
            sys.exit(f"dovecot exited with {proc.returncode}; see {log}")
        print(f"ports taken, retrying (attempt {attempt + 1})", file=sys.stderr)
    sys.exit("dovecot could not bind free ports")


def stop(proc):
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", required=True)
    parser.add_argument("--tls-dir", help="test CA folder to use or make (default FOLDER/tls)")
    parser.add_argument("--restricted", action="store_true")
    parser.add_argument("--no-special-folders", action="store_true")
    parser.add_argument("--mbox", action="store_true", help="keep the mail in mbox files under HOME/mail")
    parser.add_argument("--rawlog", action="store_true",
                        help="record every IMAP session's traffic (also with LW_DOVECOT_RAWLOG=1)")
    parser.add_argument("--idle-keepalive", type=int, default=0,
                        help="seconds between IDLE keep-alives (Dovecot's default when 0)")
    args = parser.parse_args()
    args.dir = os.path.abspath(args.dir)
    args.tls_dir = os.path.abspath(args.tls_dir or os.path.join(args.dir, "tls"))
    args.rawlog = args.rawlog or os.environ.get("LW_DOVECOT_RAWLOG") == "1"

    prepare(args)
    parent = os.getppid()
    done = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: done.set())
    signal.signal(signal.SIGINT, lambda *_: done.set())
    proc, ports = start(args)
    print("READY " + " ".join(f"{k}={v}" for k, v in ports.items()) + f" pid={proc.pid}", flush=True)
    # A crashed test never sends SIGTERM; leave with it rather than linger.
    while not done.wait(0.5):
        if os.getppid() != parent or proc.poll() is not None:
            break
    stop(proc)


if __name__ == "__main__":
    main()
