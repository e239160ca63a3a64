#!/bin/sh
# Installs the built binaries, the sample configuration and the systemd unit.
#   scripts/install.sh <build-dir>
# PREFIX (default /usr/local) is where the files will live; DESTDIR (default empty) is put
# before every path written, for staging and packaging: the unit names PREFIX paths only.
# Binaries go to $PREFIX/bin, the configuration to $SYSCONFDIR/kelvo/kelvo.conf (SYSCONFDIR
# defaults to /etc for PREFIX /usr, else $PREFIX/etc; an existing file is kept and the new
# one written beside it as kelvo.conf.new), the unit to $PREFIX/lib/systemd/system.
set -eu

build=${1:?usage: scripts/install.sh <build-dir>}
src=$(cd "$(dirname "$0")/.." && pwd)
PREFIX=${PREFIX:-/usr/local}
DESTDIR=${DESTDIR:-}
if [ -z "${SYSCONFDIR:-}" ]; then
    if [ "$PREFIX" = /usr ]; then SYSCONFDIR=/etc; else SYSCONFDIR=$PREFIX/etc; fi
fi
bindir=$PREFIX/bin
confdir=$SYSCONFDIR/kelvo
unitdir=$PREFIX/lib/systemd/system

for b in kelvo-server kelvo-cli kelvo-benchmark kelvo-check-aof kelvo-check-rdb; do
    if [ ! -x "$build/$b" ]; then
        echo "install: $build/$b is missing: build first (make)" >&2
        exit 1
    fi
done

install -d "$DESTDIR$bindir" "$DESTDIR$confdir" "$DESTDIR$unitdir"
for b in kelvo-server kelvo-cli kelvo-benchmark kelvo-check-aof kelvo-check-rdb; do
    install -m 0755 "$build/$b" "$DESTDIR$bindir/$b"
    echo "installed $DESTDIR$bindir/$b"
done

conf=$DESTDIR$confdir/kelvo.conf
if [ -e "$conf" ]; then
    conf=$conf.new
    echo "keeping the existing $DESTDIR$confdir/kelvo.conf"
fi
install -m 0644 "$src/kelvo.conf" "$conf"
echo "installed $conf"

sed -e "s|@BINDIR@|$bindir|g" -e "s|@CONFDIR@|$confdir|g" "$src/scripts/kelvo-server.service" \
    >"$DESTDIR$unitdir/kelvo-server.service.tmp"
chmod 0644 "$DESTDIR$unitdir/kelvo-server.service.tmp"
mv "$DESTDIR$unitdir/kelvo-server.service.tmp" "$DESTDIR$unitdir/kelvo-server.service"
echo "installed $DESTDIR$unitdir/kelvo-server.service"
