# Included inside velmor_test_suite(yamux): ${dir}_tests is yamux_tests.
velmor_asio_pch(${dir}_tests)
