velmor_asio_pch(${dir}_tests)
