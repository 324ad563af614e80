# State transfer: the offer's format, staging, verification and the install
# (with its completion at open) in the engine; the sender's pinned image,
# which takes a snapshot first, beside the maintenance operations.
target_sources(qv_engine PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/transfer_offer_format.cc
  ${CMAKE_CURRENT_LIST_DIR}/transfer_staging.cc
  ${CMAKE_CURRENT_LIST_DIR}/transfer_install.cc
  ${CMAKE_CURRENT_LIST_DIR}/transfer_anchors.cc
  ${CMAKE_CURRENT_LIST_DIR}/range_cover.cc
  ${CMAKE_CURRENT_LIST_DIR}/../store/registry_install.cc)
target_sources(qv_maintenance PRIVATE ${CMAKE_CURRENT_LIST_DIR}/transfer_pin.cc)
