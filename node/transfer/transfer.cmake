# State transfer between nodes: sender, receiver and history probe.
target_sources(qv_node PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/transfer_frame_format.cc
  ${CMAKE_CURRENT_LIST_DIR}/transfer_sender.cc
  ${CMAKE_CURRENT_LIST_DIR}/transfer_receiver.cc
  ${CMAKE_CURRENT_LIST_DIR}/transfer_reconfigure.cc
  ${CMAKE_CURRENT_LIST_DIR}/anchor_probe.cc)
