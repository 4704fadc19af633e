# One demo package: the demo game and its velkran.json, packed as ZIP or tar.gz
# and signed with the product's demo key. The program in the package is named
# after the product ("<product>.exe" for the platform windows).
#   cmake -DPRODUCT= -DVERSION= -DTITLE= -DFORMAT=zip|tar.gz -DPLATFORM= -DGAME=
#         -DRELEASE_TOOL= -DKEY= -DKID= -DOUT= -DSTAGE= -P make_package.cmake
set(stage ${STAGE}/${PRODUCT}-${VERSION}-${PLATFORM})
file(REMOVE_RECURSE ${stage})
file(MAKE_DIRECTORY ${stage} ${OUT})
if(PLATFORM STREQUAL "windows")
  set(program ${PRODUCT}.exe)
  set(launch "\"windows\": \"${program}\"")
else()
  set(program ${PRODUCT})
  set(launch "\"linux\": \"${PRODUCT}\", \"${PLATFORM}\": \"${PRODUCT}\"")
endif()
file(COPY_FILE ${GAME} ${stage}/${program})
file(CHMOD ${stage}/${program} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
     WORLD_READ WORLD_EXECUTE)
file(WRITE ${stage}/velkran.json
"{
  \"product\": \"${PRODUCT}\",
  \"version\": \"${VERSION}\",
  \"title\": \"${TITLE}\",
  \"launch\": {${launch}}
}
")

set(name ${PRODUCT}-${VERSION}-${PLATFORM}.${FORMAT})
set(package ${OUT}/${name})
file(REMOVE ${package} ${package}.release.json)
if(FORMAT STREQUAL "zip")
  set(args cf ${package} --format=zip)
else()
  set(args czf ${package} --format=gnutar)
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E tar ${args} ${program} velkran.json
                WORKING_DIRECTORY ${stage} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  file(REMOVE ${package})
  message(FATAL_ERROR "Paket ${name} nicht gepackt")
endif()
execute_process(COMMAND ${RELEASE_TOOL} sign --key ${KEY} --kid ${KID} --product ${PRODUCT} --version ${VERSION}
                        --platform ${PLATFORM} --out ${package}.release.json ${package}
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  file(REMOVE ${package} ${package}.release.json)
  message(FATAL_ERROR "Paket ${name} nicht signiert")
endif()
