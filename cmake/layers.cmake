# The folder libraries and the folders each may use: the one record of the
# allowed include graph. CMake links each library to the libraries listed
# after it, and tests/layout/include_graph_test.py fails when a file
# includes a folder that its own line does not list.
#
#             folder              may use
vendara_layer(base)
vendara_layer(base/json           base)
vendara_layer(base/os             base)
vendara_layer(base/http           base base/json base/os)
vendara_layer(base/template       base base/json)
vendara_layer(base/sqlite         base)
vendara_layer(base/mcp            base base/json base/http)
vendara_layer(formats             base base/os)
vendara_layer(corvantix           base base/json base/os base/http)
vendara_layer(corvantix/wire      base base/json base/os base/http corvantix)
vendara_layer(corvantix/toolkit   base base/json base/os base/http corvantix)
vendara_layer(corvantix/builtin   base base/json base/os base/http corvantix corvantix/toolkit corvantix/run)
vendara_layer(corvantix/mcp       base base/json base/os base/http corvantix corvantix/toolkit corvantix/run)
vendara_layer(corvantix/mcpserver base base/json base/os base/http base/mcp corvantix corvantix/toolkit corvantix/run)
vendara_layer(corvantix/run       base base/json base/os base/http corvantix corvantix/wire corvantix/toolkit)
vendara_layer(corvantix/serve     base base/json base/os base/http corvantix corvantix/wire corvantix/toolkit corvantix/run)
vendara_layer(corvantix/a2a       base base/json base/os base/http corvantix corvantix/toolkit corvantix/serve
                                  corvantix/mcpserver)
vendara_layer(shop/store          base base/json base/os base/sqlite shop/hours)
vendara_layer(shop/hours          base base/json base/sqlite)
vendara_layer(shop/documents      base base/json base/os formats shop/store shop/hours)
vendara_layer(shop/ucp           base base/json base/os base/http base/mcp base/sqlite shop/store shop/hours
                                  shop/documents)
vendara_layer(shop/bot            base base/json base/os base/template corvantix corvantix/toolkit corvantix/run
                                  shop/store shop/hours shop/documents)
vendara_layer(shop/voice          base base/os formats)
vendara_layer(shop/channels       base base/json base/os base/http base/template shop/store shop/hours shop/bot)
vendara_layer(shop/console        base base/json base/os base/http base/template formats shop/store shop/hours shop/documents
                                  shop/bot shop/channels)
vendara_layer(shop/app            base base/json base/os base/http base/template formats corvantix
                                  corvantix/toolkit corvantix/run shop/store shop/hours shop/documents shop/bot
                                  shop/channels shop/console shop/ucp shop/voice)

# Internal headers: a folder's internal/ subfolder holds the headers that
# only that folder and the folders implementing them may include (the
# include graph test refuses every other folder, whatever its line says).
vendara_internal(corvantix/internal corvantix/run corvantix/wire)

# Programs under tools/ that drive a library, and the folders they may use
# beyond base (the stand-ins use base alone).
vendara_tool_uses(a2a_agent corvantix corvantix/toolkit corvantix/serve)
vendara_tool_uses(mcp_conformance_client corvantix corvantix/toolkit corvantix/mcp)
