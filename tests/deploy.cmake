# The fleet deployment's controller side (deploy/ansible): the merge of the sites' reports, and the
# role's refusals and time limit run by ansible-playbook against this machine.
if(NOT ZRV_WIN32 AND NOT ZRV_WEB)
  add_test(NAME merge_reports COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/merge_reports_test.py)
  set_tests_properties(merge_reports PROPERTIES TIMEOUT 300)
endif()
