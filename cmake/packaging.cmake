# The Debian package: `cpack -G DEB` in a build folder (scripts/package.sh uses the
# release preset, which embeds no demo key). It holds what `cmake --install`
# installs: the program, the release tool, the .desktop file, the icon and the
# licences of what the page brings along. The page and the update keys are
# compiled into the program, so nothing else is needed at run time.
include(GNUInstallDirs)

if(TARGET velkran-release)
  install(TARGETS velkran-release RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
# The licences of the font and the QR code generator that the page brings along.
install(FILES frontend/dist/fonts/OFL-Bungee.txt frontend/dist/vendor/qrcode-LICENSE.txt
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(VELKRAN_PACKAGE_MAINTAINER "Velkran <kontakt@${VELKRAN_WEB_DOMAIN}>"
    CACHE STRING "Maintainer field of the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME velkran)
set(CPACK_PACKAGE_VENDOR Velkran)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Spiele von Velkran installieren, aktualisieren und starten")
# Debian's long description: lines of at most 79 characters, and no double
# quotes (CPack writes the text into its configuration unescaped).
set(CPACK_PACKAGE_DESCRIPTION [[
Der Desktop-Client des Velkran-Spieleladens: ein Fenster mit einer deutschen
Seite, über das man den Rechner mit dem Velkran-Konto verbindet, den Katalog
sieht und Spiele installiert, aktuell hält, startet und entfernt. Pakete werden
fortsetzbar und gedrosselt geladen und über Größe, SHA-256 und eine
RSA-Signatur gegen die eingebauten Schlüssel geprüft.
Der Befehl velkran --selbsttest linux prüft die Einrichtung.
Dazu gehört velkran-release, das Werkzeug der Spielehersteller zum Signieren
und Prüfen ihrer Pakete.]])

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${VELKRAN_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION games)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE https://${VELKRAN_WEB_DOMAIN}/)
# The libraries come from dpkg-shlibdeps. What it cannot see: the certificate
# authorities for the service's HTTPS (libcurl only recommends them).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "ca-certificates")
# The page shows a few symbols in colour.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "fonts-noto-color-emoji")
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)

include(CPack)
