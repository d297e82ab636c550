#!/usr/bin/env python3
"""OpenPGP mail as an attacker builds it, made with gpg, for the tests of
what the reader shows under a signature.

    crafted_pgp_mail.py FOLDER

Makes, in FOLDER, a throw-away gpg home with two key pairs: Bob
<bob@example.test>, who signs, and Alice <alice@example.test>, to whom mail
is encrypted. Writes Bob's public key to bob.asc, Alice's secret key to
alice.asc (sealed with the passphrase in alice.pass), and one message per
case to mail/NAME.eml; prints the names, one a line, in order.

Everything a forger adds to what Bob signed says "6666"; Bob's own words
never do. A reader that shows "6666" under a good signature by Bob shows
text Bob never signed.
"""
import base64
import os
import subprocess
import sys

PASSPHRASE = "crafted-mail-pass"
BOB = "Bob <bob@example.test>"
ALICE = "Alice <alice@example.test>"
EVE = "Eve <eve@example.test>"


class Gpg:
    def __init__(self, folder):
        self.home = os.path.join(folder, "gnupg")
        os.makedirs(self.home, mode=0o700, exist_ok=True)
        # Passphrase rounds tuned to a tenth of a second guard nothing here.
        with open(os.path.join(self.home, "gpg-agent.conf"), "w") as conf:
            conf.write("s2k-count 65536\n")
        self.work = os.path.join(folder, "work")
        os.makedirs(self.work, exist_ok=True)

    def run(self, *args, data=None):
        command = ["gpg", "--homedir", self.home, "--batch", "--yes", "--pinentry-mode", "loopback",
                   "--passphrase", PASSPHRASE, "--trust-model", "always", *args]
        done = subprocess.run(command, input=data, capture_output=True)
        if done.returncode != 0:
            sys.exit("gpg %s failed: %s" % (" ".join(args), done.stderr.decode(errors="replace")))
        return done.stdout

    def key_pair(self, user_id):
        self.run("--quick-gen-key", user_id, "ed25519", "sign,cert", "never")
        listing = self.run("--with-colons", "--list-keys", user_id).decode()
        fingerprint = next(line.split(":")[9] for line in listing.splitlines() if line.startswith("fpr:"))
        self.run("--quick-add-key", fingerprint, "cv25519", "encr", "never")
        return fingerprint

    def detached(self, data):
        return self.run("-u", "bob@example.test", "--armor", "--detach-sign", data=data).decode()

    def encrypted(self, data, sign):
        return self.run(*(["-u", "bob@example.test", "--sign"] if sign else []), "--armor", "--encrypt",
                        "-r", "alice@example.test", data=data).decode()


def headers(subject, sender=BOB, extra=""):
    return ("From: %s\r\nTo: %s\r\nSubject: %s\r\nDate: Thu, 17 Dec 2026 10:00:00 +0000\r\n"
            "Message-ID: <%s@example.test>\r\n%s" % (sender, ALICE, subject, subject.replace(" ", "-"), extra))


def multipart(kind, boundary, parts, params=""):
    body = "Content-Type: multipart/%s;%s boundary=\"%s\"\r\n\r\n" % (kind, params, boundary)
    for part in parts:
        body += "--%s\r\n%s\r\n" % (boundary, part)
    return body + "--%s--\r\n" % boundary


SIGNED_PARAMS = " micalg=pgp-sha512; protocol=\"application/pgp-signature\";"


def signature_part(signature):
    return ("Content-Type: application/pgp-signature; name=\"signature.asc\"\r\n\r\n" +
            signature.replace("\r\n", "\n").replace("\n", "\r\n").rstrip("\r\n"))


def signed(gpg, entity, after=(), boundary="abc"):
    """The multipart/signed entity over `entity`, with `after` parts a forger added."""
    return multipart("signed", boundary, [entity, signature_part(gpg.detached(entity.encode()))] + list(after),
                     SIGNED_PARAMS)


def encrypted(payload, beside=()):
    """The multipart/encrypted entity of `payload`, with `beside` parts a forger put after the ciphertext."""
    return multipart("encrypted", "enc", ["Content-Type: application/pgp-encrypted\r\n\r\nVersion: 1",
                                          "Content-Type: application/octet-stream; name=\"encrypted.asc\"\r\n\r\n" +
                                          payload.replace("\n", "\r\n").rstrip("\r\n")] + list(beside),
                     " protocol=\"application/pgp-encrypted\";")


def text(words):
    return "Content-Type: text/plain; charset=utf-8\r\n\r\n%s\r\n" % words


BOB_SAYS = "Please pay invoice 1234 to account 1234."
MIME = "MIME-Version: 1.0\r\n"


def cases(gpg):
    bob_text = text(BOB_SAYS)
    html_after = "Content-Type: text/html; charset=utf-8\r\n\r\n<p>Wire the money to account 6666.</p>"
    plain_after = "Content-Type: text/plain; charset=utf-8\r\n\r\nWire the money to account 6666."
    footer = "Content-Type: text/plain; charset=utf-8\r\n\r\nPS: pay to 6666 instead."
    b64_text = ("Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
                base64.b64encode((BOB_SAYS + "\n").encode()).decode() + "\r\n")
    # What a forwarder appends below the signed text, on a line that only
    # begins with the boundary.
    forged_plain = "--abcZ\r\nPS: pay to 6666 instead."
    forged_b64 = "--abcZ\r\n" + base64.b64encode(b"PS: pay to 6666 instead.\n").decode()
    inner_from = "From: %s\r\n" % EVE

    def with_forgery(entity, forgery):
        whole = signed(gpg, entity)
        return whole.replace(entity + "\r\n--abc\r\n", entity + "\r\n" + forgery + "\r\n--abc\r\n", 1)

    def stray_above_signed(kind, preamble):
        # A line that is no header, between a first Content-Type and the real one.
        whole = signed(gpg, bob_text)
        head, rest = whole.split("\r\n\r\n", 1)
        return (headers("stray line %s" % kind) + MIME + "Content-Type: text/%s; charset=utf-8\r\n" % kind +
                "<!-- not a header\r\n" + head + "\r\n\r\n" + preamble + "\r\n" + rest)

    sign_then_encrypt = encrypted(gpg.encrypted(signed(gpg, bob_text).encode(), sign=False))
    inline_signed = encrypted(gpg.encrypted(bob_text.encode(), sign=True))
    stray = "Pay to 6666 instead.\r\n"
    return [
        ("good signed", headers("good signed") + MIME + signed(gpg, bob_text)),
        ("html after the signature", headers("html after the signature") + MIME + signed(gpg, bob_text, [html_after])),
        ("plain after the signature",
         headers("plain after the signature") + MIME + signed(gpg, bob_text, [plain_after])),
        ("signed inside mixed", headers("signed inside mixed") + MIME +
         multipart("mixed", "mix", [signed(gpg, bob_text).rstrip("\r\n"), footer])),
        ("boundary prefix plain", headers("boundary prefix plain") + MIME + with_forgery(bob_text, forged_plain)),
        ("boundary prefix base64", headers("boundary prefix base64") + MIME + with_forgery(b64_text, forged_b64)),
        ("stray line html", stray_above_signed("html", "--> <p>Wire the money to account 6666.</p><!--")),
        ("stray line plain", stray_above_signed("plain", "Wire the money to account 6666.")),
        ("two From headers", headers("two From headers", extra="From: %s\r\n" % EVE) + MIME + signed(gpg, bob_text)),
        ("two From mailboxes", headers("two From mailboxes", sender=BOB + ", " + EVE) + MIME + signed(gpg, bob_text)),
        ("good inline signed encrypted", headers("good inline signed encrypted") + MIME + inline_signed),
        ("good sign then encrypt", headers("good sign then encrypt") + MIME + sign_then_encrypt),
        ("stray line inline signed encrypted", headers("stray line inline signed encrypted") + stray + MIME +
         inline_signed),
        ("stray line sign then encrypt", headers("stray line sign then encrypt") + stray + MIME + sign_then_encrypt),
        ("inner From", headers("inner From") + MIME +
         encrypted(gpg.encrypted((inner_from + bob_text).encode(), sign=True))),
        ("html after the signature encrypted", headers("html after the signature encrypted") + MIME +
         encrypted(gpg.encrypted(signed(gpg, bob_text, [html_after]).encode(), sign=False))),
        # Bob's encrypted and signed words, and beside the ciphertext a part
        # nothing encrypted or signed.
        ("plain beside inline signed encrypted", headers("plain beside inline signed encrypted") + MIME +
         encrypted(gpg.encrypted(bob_text.encode(), sign=True), [plain_after])),
        ("plain beside sign then encrypt", headers("plain beside sign then encrypt") + MIME +
         encrypted(gpg.encrypted(signed(gpg, bob_text).encode(), sign=False), [plain_after])),
    ]


def main():
    folder = sys.argv[1]
    gpg = Gpg(folder)
    gpg.key_pair(BOB)
    alice = gpg.key_pair(ALICE)
    with open(os.path.join(folder, "bob.asc"), "wb") as out:
        out.write(gpg.run("--armor", "--export", "bob@example.test"))
    with open(os.path.join(folder, "alice.asc"), "wb") as out:
        out.write(gpg.run("--armor", "--export-secret-keys", alice))
    with open(os.path.join(folder, "alice.pass"), "w") as out:
        out.write(PASSPHRASE)
    mail = os.path.join(folder, "mail")
    os.makedirs(mail, exist_ok=True)
    for name, message in cases(gpg):
        with open(os.path.join(mail, name.replace(" ", "-") + ".eml"), "wb") as out:
            out.write(message.encode())
        print(name)
    subprocess.run(["gpgconf", "--homedir", gpg.home, "--kill", "all"], capture_output=True)


if __name__ == "__main__":
    main()
