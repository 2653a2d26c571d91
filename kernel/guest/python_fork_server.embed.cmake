# The warm Python interpreter's own script, compiled into the library as orinth::PYTHON_FORK_SERVER.
orinth_embed(${layer} ${CMAKE_CURRENT_LIST_DIR}/python_fork_server.py PYTHON_FORK_SERVER)
