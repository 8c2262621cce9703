# Makes a throwaway Authenticode test certificate, for test builds only:
#
#   cmake -DDIR=<folder> -P cmake/TestSigningCertificate.cmake
#
# Into <folder> (made owner-only; its files too): a self-signed test CA
# (ca.pem, ca.key), a code-signing certificate issued by it (signer.pem,
# signer.key; signer-chain.pem is the signer and the CA), and the same in one
# PKCS#12 file (signer.p12) with a random password (signer.password). Every
# run makes new ones. Nothing here may leave the build directory: no Windows
# machine trusts this CA, and a signature made with it proves nothing beyond
# the test that checks it with `osslsigncode verify -CAfile ca.pem`.

if(NOT DEFINED DIR OR DIR STREQUAL "")
  message(FATAL_ERROR "TestSigningCertificate.cmake: DIR is not set")
endif()
find_program(OPENSSL openssl REQUIRED)

file(REMOVE_RECURSE "${DIR}")
file(MAKE_DIRECTORY "${DIR}")
file(CHMOD "${DIR}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
file(WRITE "${DIR}/openssl.cnf" "[req]
distinguished_name = dn
prompt = no
[dn]
CN = unused
[ca]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
[signer]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = codeSigning
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
")

# Each step under umask 077: keys and password are owner-only from the start.
function(run)
  execute_process(COMMAND sh -c "umask 077 && \"$0\" \"$@\"" ${ARGN}
    WORKING_DIRECTORY "${DIR}" RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "openssl failed (${ARGN}):\n${err}")
  endif()
endfunction()

run("${OPENSSL}" req -x509 -newkey rsa:3072 -nodes -keyout ca.key -out ca.pem -days 2
  -config openssl.cnf -extensions ca -subj "/CN=Kelvaris throwaway test signing CA")
run("${OPENSSL}" req -new -newkey rsa:3072 -nodes -keyout signer.key -out signer.csr
  -config openssl.cnf -subj "/CN=Kelvaris throwaway test signer")
run("${OPENSSL}" x509 -req -in signer.csr -CA ca.pem -CAkey ca.key -CAcreateserial
  -out signer.pem -days 2 -extfile openssl.cnf -extensions signer)
run("${OPENSSL}" rand -hex -out signer.password 24)
run("${OPENSSL}" pkcs12 -export -inkey signer.key -in signer.pem -certfile ca.pem
  -out signer.p12 -passout file:signer.password)
file(READ "${DIR}/signer.pem" signer)
file(READ "${DIR}/ca.pem" ca)
file(WRITE "${DIR}/signer-chain.pem" "${signer}${ca}")
file(REMOVE "${DIR}/signer.csr" "${DIR}/ca.srl")
file(GLOB made "${DIR}/*")
file(CHMOD ${made} PERMISSIONS OWNER_READ OWNER_WRITE)
message(STATUS "throwaway test signing certificate in ${DIR}")
