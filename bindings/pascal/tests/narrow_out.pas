// SPDX-License-Identifier: MIT
{ Must not compile: in Free Pascal's default mode Integer is 16 bits, and the library writes
  32-bit ints into the out-parameters of the unit. }
program narrow_out;

uses krt;

var
  Module: PDeviceHandle;
  Page, Score: Integer;
begin
  Module := nil;
  KRTSearch(Module, KRT_ADDRESS, 1, 0, 1000, Page, Score);
end.
