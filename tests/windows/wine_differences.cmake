# Read by CTest after the discovered tests of the integration suites, in the Windows build:
# the tests whose subject is a guarantee of Windows itself that wine does not give. They are
# listed as not run (disabled) rather than failed.
#
# - SerialLink.APortIsNotShared: Windows refuses a second CreateFileA of an open COM port; wine
#   8 opens a serial device twice even with a share mode of 0 (it enforces the share mode only
#   on files), so the second open succeeds.
set_tests_properties(SerialLink.APortIsNotShared PROPERTIES DISABLED TRUE)
