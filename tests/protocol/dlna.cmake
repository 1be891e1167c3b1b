# Tests of the DLNA protocol: the pure codecs, then the protocol, its eventing and its HTTP
# handler (those also run under ThreadSanitizer).
tolvex_test(dlna_codec_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/description_test.cpp ${CMAKE_CURRENT_LIST_DIR}/soap_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/events_test.cpp
  LIBS tolvex_dlna)

tolvex_test(dlna_protocol_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/dlna_protocol_test.cpp ${CMAKE_CURRENT_LIST_DIR}/dlna_events_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/dlna_handler_test.cpp
  LIBS tolvex_dlna
  LABELS tsan)
