#!/usr/bin/env bash
# Makes a throw-away CA and a server certificate for 127.0.0.1 / localhost in DIR:
#   ca.pem (trust this), server.pem + server.key (serve with these).
# Usage: testca.sh DIR
set -euo pipefail
d="$1"; mkdir -p "$d"; cd "$d"
[ -f server.pem ] && exit 0
openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 \
  -subj "/CN=Marrowick Test CA" >/dev/null 2>&1
openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr \
  -subj "/CN=localhost" >/dev/null 2>&1
printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n' > ext.cnf
openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem \
  -days 2 -extfile ext.cnf >/dev/null 2>&1
