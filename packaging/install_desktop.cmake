# Installs the desktop entry, naming the game folder it goes into (the install
# prefix: a game folder, or /opt/thaldris inside the .deb). From the package,
# the entry starts the packaged launcher, which hands over to the player's own
# copy in the player's game folder.
file(READ "${KILNAR_SOURCE_DIR}/packaging/thaldris-kilnar.desktop.in" entry)
string(REPLACE "%GAME_DIR%" "${CMAKE_INSTALL_PREFIX}" entry "${entry}")
file(WRITE "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/share/applications/thaldris-kilnar.desktop" "${entry}")
