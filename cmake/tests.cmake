# What the test executables link beyond their folder's library. Every
# tests/<folder>/<name>_test.cc is linked to the library of <folder>
# (tests/shop/bot: shop_bot), which brings what cmake/layers.cmake lets
# that folder use. A test that uses more, or a test folder that is no
# library, names the folders here; a missing line shows as an undefined
# reference when the test links. Folders whose tools plug themselves into
# CreateToolkit when linked (corvantix/builtin, corvantix/mcp,
# corvantix/a2a) are linked whole.
#
#                 test or tests/ folder      folders it uses
vendara_test_uses(tests/common               base/os)
vendara_test_uses(tests/tools                base/http)
vendara_test_uses(llama_stub_test            shop/app)
vendara_test_uses(log_test                   base/os)
vendara_test_uses(csv_test                   base/json)
vendara_test_uses(xlsx_test                  base/json)
vendara_test_uses(availability_test          shop/store)
vendara_test_uses(services_test              shop/store)
vendara_test_uses(endpoint26_peers_test      corvantix/mcp)
vendara_test_uses(skills_endpoint_test       corvantix/mcp)
vendara_test_uses(skills_server_test         corvantix/mcp)
vendara_test_uses(webchat_test               shop/app)
vendara_test_uses(whatsapp_test              shop/app)
vendara_test_uses(ucp_peers_test             shop/bot)
vendara_test_uses(ucp_test                   shop/app)
vendara_test_uses(channels_test              shop/app)
vendara_test_uses(chats_test                 shop/app)
vendara_test_uses(hours_test                 shop/app)
vendara_test_uses(orders_page_test           shop/app)
vendara_test_uses(setup_test                 shop/app)
vendara_test_uses(start_over_test            shop/app)
vendara_test_uses(web_test                   shop/app)
vendara_test_uses(sdk_peers_test             corvantix/run)
vendara_test_uses(create_toolkit_test        corvantix/builtin)

# The benchmarks (bench/<name>.cc) link only the folders named here; one
# without a line links the whole shop and agent library.
vendara_test_uses(a2a_bench                  corvantix/a2a)
vendara_test_uses(builtin_search_bench       corvantix/builtin)
vendara_test_uses(calendar_bench             shop/console)
vendara_test_uses(console_pages_bench        shop/app)
vendara_test_uses(free_times_bench           shop/store)
vendara_test_uses(http_engine_bench          base/http)
vendara_test_uses(mcp26_client_bench         corvantix/mcp)
vendara_test_uses(mcp_bench                  corvantix/mcp)
vendara_test_uses(mcp_client_bench           corvantix/mcp)
vendara_test_uses(mcpserver_bench            corvantix/mcpserver)
vendara_test_uses(run_bench                  corvantix/run)
vendara_test_uses(serve_bench                base/http shop/store)
vendara_test_uses(store_bench                shop/store)
vendara_test_uses(stream_bench               corvantix/run)
vendara_test_uses(ucp_bench                  shop/ucp shop/bot)
vendara_test_uses(voice_bench                formats shop/voice)
vendara_test_uses(webchat_bench              shop/app)
vendara_test_uses(webfetch_bench             corvantix/builtin)
vendara_test_uses(xlsx_bench                 shop/documents)
