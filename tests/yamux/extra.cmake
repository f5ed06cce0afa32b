# Included inside velmor_test_suite(yamux): ${dir}_tests is yamux_tests.
velmor_asio_pch(${dir}_tests)
# The interop cases run against the Go reference peer.
velmor_go_yamux_peer(${dir}_tests)
