#!/bin/sh
# make_certificate.sh OPENSSL CERTIFICATE KEY: a self-signed certificate for
# localhost and its key, made only when neither file is there. The operator
# may replace the certificate, keep the key inside the certificate file or
# delete one of the two: a build never writes over what is left, nor through a
# link the operator made to a file of theirs that is not there (a volume not
# mounted yet).
set -e
openssl=$1 cert=$2 key=$3
if [ -e "$cert" ] || [ -e "$key" ] || [ -L "$cert" ] || [ -L "$key" ]; then
  exit 0
fi
echo "Making a certificate for localhost"
umask 077  # the key is readable by its owner only from its first byte
"$openssl" req -x509 -newkey rsa:2048 -nodes -days 825 -subj /CN=localhost \
  -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" -keyout "$key" -out "$cert" 2>/dev/null
chmod 644 "$cert"
