#!/bin/sh
# Writes the packets beside this script with ifgate's ifmail (Debian package ifgate), a
# Usenet/e-mail to FidoNet gateway: news articles in KOI8-R and UTF-8 gated into an echo area,
# and one e-mail gated into netmail. Run once, as root (ifmail is set-uid to its user "ftn");
# the packets are checked in, so the tests never need ifgate.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
ifmail=/usr/lib/ifmail/ifmail
[ -x "$ifmail" ] || { echo "$0: $ifmail missing (apt-get install ifgate)" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/outb" "$work/log"
# config FILE ADDRESS: the gateway's configuration with its own FidoNet address.
config() {
  cat > "$1" <<CFG
logfile		$work/log/iflog
debugfile	$work/log/ifdebug
verbose		0
address		$2
sysalias	$work/aliases
myfqdn		gate.example.org
inbound		$work/inb
outbound	$work/outb
database	$work/ifdbm
sequencer	$work/seq
areas		$work/Areas
maptabdir	/usr/lib/ifmail/maptabs
defaultftnchar	cp866
defaultrfcchar	koi8-r
msgidbm		$work/ifmsgids
CFG
}
config "$work/config" 2:5020/999
config "$work/config-point" 2:5020/999.7
printf 'RU.LINUX fido7.ru.linux -\n' > "$work/Areas"
: > "$work/aliases"
chown -R ftn "$work"

# article CHARSET MSGID SUBJECT BODY: a news article to fido7.ru.linux whose sender, subject
# and body are given in UTF-8 and sent in CHARSET (8-bit; the sender MIME-encoded).
article() {
  name=$(printf 'Иван Петров' | iconv -f UTF-8 -t "$1" | base64 -w0)
  printf 'Path: gate.example.org!not-for-mail\n'
  printf 'From: =?%s?B?%s?= <ivan@example.org>\n' "$1" "$name"
  printf 'Newsgroups: fido7.ru.linux\n'
  printf 'Subject: %s\n' "$3" | iconv -f UTF-8 -t "$1"
  printf 'Date: Tue, 23 Dec 2025 10:00:00 +0300\nMessage-ID: <%s@example.org>\n' "$2"
  printf 'MIME-Version: 1.0\nContent-Type: text/plain; charset=%s\n' "$1"
  printf 'Content-Transfer-Encoding: 8bit\n\n'
  printf '%s\n' "$4" | iconv -f UTF-8 -t "$1"
}

# gate CONFIG NAME ARGS...: runs ifmail on standard input and copies the one packet it wrote to
# NAME beside this script.
gate() {
  cfg=$1
  out=$2
  shift 2
  "$ifmail" -I "$cfg" "$@"
  pkt=$(find "$work/outb" -type f -name '*.out')
  [ -n "$pkt" ] && [ "$(echo "$pkt" | wc -l)" = 1 ] || { echo "$0: no packet for $out" >&2; exit 1; }
  cp "$pkt" "$here/$out"
  chmod 644 "$here/$out"
  rm -f "$pkt"
}

route=f1.n5020.z2.fidonet
koi8_body='Привет, мир! Ёлка, ёжик.
┌──┐ └──┘ ▒'
utf8_body='Привет, «мир»! Ёлка — №5…
Ґанок, їжак. Grüße, Ærø. ½ € ✓'
# The gateway's default: KOI8-R recoded to CP866 (CHRS: CP866), the sender left in KOI8-R.
article koi8-r koi8-default 'Проверка связи' "$koi8_body" |
  gate "$work/config" koi8-default.pkt -n -r $route
# Forced to keep the article's character set: CHRS: KOI8-R and CHRS: UTF-8. The UTF-8 subject
# is longer than the field, and the gateway cuts it inside a letter.
article koi8-r koi8-kept 'Проверка связи' "$koi8_body" |
  gate "$work/config" koi8r.pkt -n -c koi8-r -r $route
article UTF-8 utf8-kept 'Длинная тема AB: шлюз режет её посреди буквы, где-то тут' "$utf8_body" |
  gate "$work/config" utf8.pkt -n -c utf-8 -r $route

# mail TO: an e-mail to a FidoNet address, in KOI8-R.
mail() {
  printf 'From: ivan@example.org\nTo: %s\nSubject: netmail\n' "$1"
  printf 'Date: Tue, 23 Dec 2025 10:00:00 +0300\nMessage-ID: <%s@example.org>\n' "$2"
  printf 'MIME-Version: 1.0\nContent-Type: text/plain; charset=koi8-r\n'
  printf 'Content-Transfer-Encoding: 8bit\n\n'
  printf 'Привет!\n' | iconv -f UTF-8 -t koi8-r
}
# Netmail within the zone from the gateway's node: no INTL, no FMPT.
to=Sergey.Sidorov@p3.f100.n5020.z2.fidonet
mail $to net-zone | gate "$work/config" netmail.pkt -r $route $to
# Netmail to another zone from the gateway as a point: INTL and FMPT.
to=John.Smith@f200.n100.z1.fidonet
mail $to net-intl | gate "$work/config-point" netmail-intl.pkt -r $route $to
