# Demo update keys: one RSA key pair (3072 bits) per demo product that has
# packages, made once into the build folder when the build is configured, never
# into the sources. The public halves are built into the client beside the keys
# of keys/update/; the private halves sign the demo packages. Builds without
# VELKRAN_DEMO_KEYS (the release preset) have none of them.
set(VELKRAN_DEMO_PRODUCTS sternenfall kesselheim funkenflug eisenpass)
set(VELKRAN_DEMO_KID demo-1)
set(VELKRAN_DEMO_KEY_DIR ${CMAKE_BINARY_DIR}/demo-keys)

find_program(VELKRAN_OPENSSL openssl REQUIRED)
foreach(product IN LISTS VELKRAN_DEMO_PRODUCTS)
  set(private ${VELKRAN_DEMO_KEY_DIR}/private/${product}/${VELKRAN_DEMO_KID}.pem)
  set(public ${VELKRAN_DEMO_KEY_DIR}/keys/update/${product}/${VELKRAN_DEMO_KID}.pem)
  if(EXISTS ${private} AND EXISTS ${public})
    continue()
  endif()
  message(STATUS "Demo-Schlüssel für ${product}")
  file(MAKE_DIRECTORY ${VELKRAN_DEMO_KEY_DIR}/private/${product} ${VELKRAN_DEMO_KEY_DIR}/keys/update/${product})
  file(CHMOD ${VELKRAN_DEMO_KEY_DIR}/private ${VELKRAN_DEMO_KEY_DIR}/private/${product}
       DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
  execute_process(
    COMMAND ${VELKRAN_OPENSSL} genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:3072 -out ${private}
    RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "Demo-Schlüssel für ${product} nicht erzeugt: ${err}")
  endif()
  file(CHMOD ${private} PERMISSIONS OWNER_READ OWNER_WRITE)
  execute_process(COMMAND ${VELKRAN_OPENSSL} pkey -in ${private} -pubout -out ${public}
                  RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    file(REMOVE ${private})
    message(FATAL_ERROR "Öffentlicher Demo-Schlüssel für ${product} nicht erzeugt: ${err}")
  endif()
endforeach()
