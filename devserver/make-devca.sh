#!/usr/bin/env bash
# Makes a development CA and a server certificate for the loopback server, once:
#   make-devca.sh <dir> [host...]
# <dir>/ca.pem (the CA the app and the tests trust), <dir>/server.pem and <dir>/server.key, valid for
# 127.0.0.1, localhost and every host named. Existing files are kept unless a host is missing from them.
set -euo pipefail
dir=$1
shift
hosts=(localhost "$@")
mkdir -p "$dir"
chmod 700 "$dir"

san="IP:127.0.0.1"
for h in "${hosts[@]}"; do san+=",DNS:$h"; done

if [[ -f $dir/server.pem && -f $dir/ca.pem && -f $dir/san.txt && $(cat "$dir/san.txt") == "$san" ]]; then
  exit 0
fi

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
if [[ ! -f $dir/ca.pem || ! -f $dir/ca.key ]]; then
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 3650 \
    -subj "/CN=Nembra development CA" -keyout "$dir/ca.key" -out "$dir/ca.pem" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
fi
openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj "/CN=Nembra loopback server" \
  -keyout "$tmp/server.key" -out "$tmp/server.csr" 2>/dev/null
printf 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\nsubjectAltName=%s\n' \
  "$san" >"$tmp/ext.cnf"
openssl x509 -req -in "$tmp/server.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" -CAcreateserial -days 825 \
  -extfile "$tmp/ext.cnf" -out "$tmp/server.pem" 2>/dev/null
chmod 600 "$dir/ca.key" "$tmp/server.key"
mv "$tmp/server.key" "$dir/server.key"
mv "$tmp/server.pem" "$dir/server.pem"
echo "$san" >"$dir/san.txt"
