# Configures the source tree FONTE in a scratch folder PASTA with a page package that has its
# package.json but no node_modules, and fails unless the configure stops and names
# scripts/install-deps. Run with cmake -P (see app/CMakeLists.txt).
file(REMOVE_RECURSE ${PASTA})
file(WRITE ${PASTA}/ui/package.json "{\"name\": \"vellamor-ui\", \"private\": true}\n")
execute_process(
  COMMAND ${CMAKE_COMMAND} -S ${FONTE} -B ${PASTA}/build -G ${GERADOR}
          -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_C_COMPILER=${CC} -DVELLAMOR_BENCH=OFF
          -DVELLAMOR_UI_DIR=${PASTA}/ui
  RESULT_VARIABLE resultado
  OUTPUT_VARIABLE saida
  ERROR_VARIABLE erros)
file(REMOVE_RECURSE ${PASTA})
if(resultado EQUAL 0)
  message(FATAL_ERROR "The configure succeeded without the page's npm packages:\n${saida}")
endif()
string(REGEX REPLACE "[ \t\r\n]+" " " erros_numa_linha "${erros}")
if(NOT erros_numa_linha MATCHES "The page cannot be built: .*Run scripts/install-deps")
  message(FATAL_ERROR "The configure failed without naming scripts/install-deps:\n${erros}")
endif()
