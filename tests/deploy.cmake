# The fleet deployment's controller side (deploy/ansible): the merge of the sites' reports, and the
# role's refusals and time limit run by ansible-playbook against this machine, and ansible-lint
# on the playbooks and the role; the Prometheus rules' unit tests (deploy/prometheus).
if(NOT ZRV_WIN32 AND NOT ZRV_WEB)
  add_test(NAME merge_reports COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/merge_reports_test.py)
  set_tests_properties(merge_reports PROPERTIES TIMEOUT 300)
  add_test(NAME ansible_role COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/ansible_role.sh ${CMAKE_BINARY_DIR})
  set_tests_properties(ansible_role PROPERTIES TIMEOUT 600 SKIP_RETURN_CODE 77)
  add_test(NAME ansible_lint COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/ansible_lint.sh)
  set_tests_properties(ansible_lint PROPERTIES TIMEOUT 300 SKIP_RETURN_CODE 77)
  add_test(NAME prometheus_rules COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/prometheus_rules.sh)
  set_tests_properties(prometheus_rules PROPERTIES TIMEOUT 300 SKIP_RETURN_CODE 77)
endif()
