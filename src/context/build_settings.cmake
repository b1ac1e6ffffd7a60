# Build settings of the application context, shared by the front-end build
# (tools/) and the context library (src/context/).

# The host of the product's download site: the updater's release manifest
# lives at https://<host>/download/latest.json, and the settings window names
# the host.
set(KIV_DOWNLOAD_HOST "kiv.app" CACHE STRING "Host of kiv's download site")

# The updater's public key: the text of the minisign public-key file of the
# release signing key, encoded once more in standard base64
# (`base64 -w0 minisign.pub`). Release builds pass it; without it the build
# has no updater key and does not update itself.
set(KIV_UPDATER_PUBKEY "" CACHE STRING "Base64 of the release signing key's minisign public-key file")

if(NOT KIV_DOWNLOAD_HOST MATCHES "^[A-Za-z0-9]([A-Za-z0-9.-]*[A-Za-z0-9])?$")
  message(FATAL_ERROR "KIV_DOWNLOAD_HOST must be a plain host name, not \"${KIV_DOWNLOAD_HOST}\".")
endif()
if(NOT KIV_UPDATER_PUBKEY STREQUAL "")
  include(${CMAKE_CURRENT_LIST_DIR}/updater_key.cmake)
  kiv_check_updater_pubkey("${KIV_UPDATER_PUBKEY}" kiv_updater_key_problem)
  if(kiv_updater_key_problem)
    message(FATAL_ERROR "KIV_UPDATER_PUBKEY cannot be used: ${kiv_updater_key_problem}. "
      "Pass the base64 of the release key's minisign public-key file "
      "(base64 -w0 minisign.pub).")
  endif()
endif()
