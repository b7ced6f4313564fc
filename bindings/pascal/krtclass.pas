// SPDX-License-Identifier: MIT
{ krtclass: TKrtModule, a module as an object over the flat unit krt.

  Errors as Synaser reports them: every method returns whether it succeeded and sets
  LastError (the library's result code) and LastErrorText; with RaiseErrors (the default) a
  failure raises EKrtError instead, which carries Code, Text and FunctionName. A deadline
  that ran out raises EKrtTimeout, a cancel EKrtCancelled (both EKrtError).

    M := TKrtModule.Create;
    try
      M.Connect('/dev/ttyUSB0');          (or 'COM3', '3', 'tcp://host:port')
      if M.Capture(10000) then ...        (milliseconds; KRT_INFINITE waits without end)
    finally
      M.Free;
    end;

  Threads. Calls from several threads take turns. Cancel, from any thread, ends the
  operation in progress (a call, or the whole of a Capture) and returns when it has ended:
  it repeats KRTCancel until then, so that a cancel that comes between two captures is not
  lost. A Capture with a deadline keeps it with a helper thread that cancels the library's
  wait when a module holds its answer. On Linux and the BSDs a program that uses threads
  names the unit cthreads first in its uses clause ("uses cthreads, krt, krtclass;"); without
  it no thread can start, Cancel from another thread is impossible, and a Capture checks
  its deadline only between two captures.

  Port paths. A device path is opened through a COM number (16 down to 1) that no
  KrtMapPort mapping uses, and that number's default name is given back afterwards; with all
  sixteen mapped, COM16 is borrowed and its mapping given back. Mappings made with
  KRTSetComPortName directly are not known here. }
unit krtclass;

{$IFDEF FPC}
  {$MODE DELPHI}
{$ENDIF}

interface

uses
  SysUtils, Classes, SyncObjs, krt;

const
  { A Capture timeout that waits without end. }
  KRT_INFINITE = -1;

type
  { A result of the library other than success. }
  EKrtError = class(Exception)
  private
    FCode: LongInt;
    FText: string;
    FFunctionName: string;
  public
    constructor CreateCode(ACode: LongInt; const AFunctionName: string;
      const ADetail: string = '');
    { The library's result code: a module code (1..255) or a KRT_ERR_*. }
    property Code: LongInt read FCode;
    { The library's message of the code. }
    property Text: string read FText;
    { The function of krt.h that gave the code. }
    property FunctionName: string read FFunctionName;
  end;

  { The operation was ended by Cancel (-10); the module stays usable. }
  EKrtCancelled = class(EKrtError);
  { A deadline ran out: Code 2 when the module last said that no finger is there, -10 when
    the deadline ended a call the module had not answered. The module stays usable. }
  EKrtTimeout = class(EKrtError);

  TKrtCancelKind = (ckNone, ckCancel, ckDeadline);

  TKrtModule = class
  private
    FHandle: PDeviceHandle;
    FAddress: Cardinal;
    FRaiseErrors: Boolean;
    FLastError: LongInt;
    FLastFunction: string;
    FLastOsError: LongInt;
    FLastOsErrorText: string;
    FCalls: TCriticalSection;  { held through every operation }
    FLock: TCriticalSection;   { FHandle and the operation's state below }
    FOperating: Boolean;
    FPending: TKrtCancelKind;
    FGeneration: LongInt;
    FOwner: TThreadID;
    FDeadline: QWord;          { GetTickCount64 of the deadline; 0: none }
    FWatch: TThread;
    FWake: TEvent;             { wakes FWatch: a new deadline, or its end }
    procedure BeginOperation(TimeoutMs: LongInt);
    procedure EndOperation;
    function Pending: TKrtCancelKind;
    procedure CancelFor(Kind: TKrtCancelKind);
    function Operating(Generation: LongInt): Boolean;
    function Leave(Code: LongInt; const FunctionName: string): Boolean;
    function Finish(Code: LongInt; Kind: TKrtCancelKind; const FunctionName: string;
      TimeoutMs: LongInt): Boolean;
    function Fail(Code: LongInt; const FunctionName, Detail: string): Boolean;
    function Opened: Boolean;
    function GetConnected: Boolean;
    function GetLastErrorText: string;
  public
    constructor Create;
    destructor Destroy; override;

    { Opens a module on a serial port: 'COM3', '3', a device path or 'tcp://HOST:PORT', at
      Baud (a multiple of 9600 up to 115200), verifying Password. A failed open leaves
      nothing open: the handle an open may leave is closed here. }
    function Connect(const Port: string; Baud: LongInt = 57600; Password: Cardinal = 0;
      PacketSize: LongInt = 128): Boolean;
    { Closes the module; an operation in progress on another thread is cancelled first. }
    procedure Disconnect;
    { Ends the operation in progress, from any thread, and returns when it has ended; from
      the thread of the operation (in a callback) it only asks. With none in progress
      nothing happens. }
    procedure Cancel;

    { KRTGetImage: False (LastError 2) when no finger is there. }
    function GetImage: Boolean;
    { GetImage, asked again every 50 ms while no finger is there, until TimeoutMs have
      passed (0: once; KRT_INFINITE: without end). }
    function Capture(TimeoutMs: LongInt): Boolean;
    function GenChar(Buffer: LongInt): Boolean;
    function RegModel: Boolean;
    function Match(out Score: LongInt): Boolean;
    function Search(Buffer, StartPage, PageCount: LongInt; out Page, Score: LongInt): Boolean;
    function HighSpeedSearch(Buffer, StartPage, PageCount: LongInt;
      out Page, Score: LongInt): Boolean;
    function Store(Buffer, Page: LongInt): Boolean;
    function Load(Buffer, Page: LongInt): Boolean;
    function Delete(Page: LongInt; Count: LongInt = 1): Boolean;
    function Empty: Boolean;
    { The number of templates, -1 after a failure. }
    function TemplateCount: LongInt;
    function SetSecurityLevel(Level: LongInt): Boolean;
    function SetBaudRate(Baud: LongInt): Boolean;
    function SetPacketSize(PacketSize: LongInt): Boolean;
    function SetPassword(Password: Cardinal): Boolean;
    function VerifyPassword(Password: Cardinal): Boolean;
    { Template bytes of a feature buffer; empty after a failure. }
    function UpChar(Buffer: LongInt): TBytes;
    function DownChar(Buffer: LongInt; const Template: TBytes): Boolean;
    { The image, width x height bytes as the module sends them; empty after a failure. }
    function UpImage: TBytes;
    function ReadNotepad(Page: LongInt; out Data: TBytes): Boolean;
    function WriteNotepad(Page: LongInt; const Data: TBytes): Boolean;

    function SetBaudLevelAndPacketSize(Baud, Level, PacketSize: LongInt): Boolean;
    { The 4 random bytes a common module sends; empty after a failure. }
    function GetRandomData: TBytes;
    function UserDefine(SubCode, Value: LongInt): Boolean;
    function SetLedSound(Pattern4, Pattern3, Pattern5, StartMask, Steps: LongInt): Boolean;
    function BurnCode(Value: LongInt): Boolean;
    function ClearFlag: Boolean;
    { KRTSleep: puts the module to sleep. }
    function PutToSleep: Boolean;
    function UpCharToFile(Buffer: LongInt; const Path: string): Boolean;
    function DownCharFromFile(Buffer: LongInt; const Path: string): Boolean;
    { Downloads an image laid out as UpImage gives it. }
    function DownImage(const Image: TBytes): Boolean;
    { The 32 bytes of index table block Block (one bit a page); empty after a failure. }
    function ReadIndexTable(Block: LongInt): TBytes;
    { The 512-byte information page; empty after a failure. }
    function ReadInfoPage: TBytes;

    { The handle of the flat unit, for the functions this class does not wrap. }
    property Handle: PDeviceHandle read FHandle;
    property Address: Cardinal read FAddress write FAddress;
    property Connected: Boolean read GetConnected;
    { Raise EKrtError on failures (default True); with False, look at LastError. }
    property RaiseErrors: Boolean read FRaiseErrors write FRaiseErrors;
    { The result code of the last call: 0 after a success. }
    property LastError: LongInt read FLastError;
    property LastErrorText: string read GetLastErrorText;
    { The function of krt.h the last call ran. }
    property LastFunction: string read FLastFunction;
    { After a failed Connect: the operating system's error code and text, 0 and '' when the
      port opened. }
    property LastOsError: LongInt read FLastOsError;
    property LastOsErrorText: string read FLastOsErrorText;
  end;

{ Maps COM port ComPort (1..16) to Path ('' restores the default), as KRTSetComPortName
  does, and remembers it, so that the path opens of TKrtModule leave it alone. }
function KrtMapPort(ComPort: LongInt; const Path: string): LongInt;

implementation

type
  TPasswordBytes = array[0..3] of Byte;

{ A password as the library takes it: its four bytes, the highest first. }
function PasswordBytes(Password: Cardinal): TPasswordBytes;
var
  I: LongInt;
begin
  for I := 0 to 3 do
    Result[I] := (Password shr (8 * (3 - I))) and $FF;
end;

var
  PortLock: TCriticalSection;
  PortNames: array[1..16] of string;

type
  { The deadline keeper of one module, started at its first Capture with a deadline and
    stopped by its destructor: it sleeps until the deadline of the operation in progress,
    then cancels it, and again every 10 ms until the operation ends. }
  TKrtWatch = class(TThread)
  private
    FModule: TKrtModule;
  protected
    procedure Execute; override;
  public
    constructor Create(Module: TKrtModule);
  end;

constructor TKrtWatch.Create(Module: TKrtModule);
begin
  FModule := Module;
  inherited Create(False);
end;

procedure TKrtWatch.Execute;
var
  Wait: Cardinal;
  Now, Deadline: QWord;
begin
  while not Terminated do
  begin
    FModule.FLock.Enter;
    Deadline := 0;
    if FModule.FOperating then
      Deadline := FModule.FDeadline;
    FModule.FLock.Leave;
    Now := GetTickCount64;
    if Deadline = 0 then
      Wait := INFINITE
    else if Now >= Deadline then
    begin
      FModule.CancelFor(ckDeadline);
      Wait := 10;
    end
    else
      Wait := Deadline - Now;
    FModule.FWake.WaitFor(Wait);
  end;
end;

function KrtMapPort(ComPort: LongInt; const Path: string): LongInt;
var
  Raw: AnsiString;
begin
  if (ComPort < 1) or (ComPort > 16) then
  begin
    Result := KRT_ERR_PARAMETER;
    Exit;
  end;
  PortLock.Enter;
  try
    Raw := AnsiString(Path);
    if Path = '' then
      Result := KRTSetComPortName(ComPort, nil)
    else
      Result := KRTSetComPortName(ComPort, PAnsiChar(Raw));
    if Result = KRT_OK then
      PortNames[ComPort] := Path;
  finally
    PortLock.Leave;
  end;
end;

constructor EKrtError.CreateCode(ACode: LongInt; const AFunctionName: string;
  const ADetail: string);
begin
  FCode := ACode;
  FText := Trim(string(KrtErrorText(ACode)));
  FFunctionName := AFunctionName;
  inherited CreateFmt('%s: %s%s (%d)', [AFunctionName, FText, ADetail, ACode]);
end;

constructor TKrtModule.Create;
begin
  inherited Create;
  FCalls := TCriticalSection.Create;
  FLock := TCriticalSection.Create;
  FWake := TEvent.Create(nil, False, False, '');
  FAddress := KRT_ADDRESS;
  FRaiseErrors := True;
end;

destructor TKrtModule.Destroy;
begin
  Disconnect;
  if FWatch <> nil then
  begin
    FWatch.Terminate;
    FWake.SetEvent;
    FWatch.WaitFor;
    FWatch.Free;
  end;
  FWake.Free;
  FLock.Free;
  FCalls.Free;
  inherited Destroy;
end;

function TKrtModule.GetConnected: Boolean;
begin
  FLock.Enter;
  Result := FHandle <> nil;
  FLock.Leave;
end;

function TKrtModule.GetLastErrorText: string;
begin
  Result := Trim(string(KrtErrorText(FLastError)));
end;

function TKrtModule.Fail(Code: LongInt; const FunctionName, Detail: string): Boolean;
begin
  FLastError := Code;
  FLastFunction := FunctionName;
  Result := Code = KRT_OK;
  if Result or not FRaiseErrors then
    Exit;
  if Code = KRT_ERR_CANCELLED then
    raise EKrtCancelled.CreateCode(Code, FunctionName, Detail);
  raise EKrtError.CreateCode(Code, FunctionName, Detail);
end;

function TKrtModule.Connect(const Port: string; Baud: LongInt; Password: Cardinal;
  PacketSize: LongInt): Boolean;
var
  Digits, Before: string;
  Number, ComPort, SizeCode, Code, I: LongInt;
  Secret: TPasswordBytes;
  Path: AnsiString;
  OsText: array[0..KRT_OS_ERROR_TEXT_SIZE - 1] of AnsiChar;
  Opened: PDeviceHandle;
begin
  Disconnect;
  FLastOsError := 0;
  FLastOsErrorText := '';
  SizeCode := -1;
  for I := 0 to 3 do
    if PacketSize = 32 shl I then
      SizeCode := I;
  if (SizeCode < 0) or (Baud mod 9600 <> 0) or (Baud < 9600) or (Baud > 115200) then
  begin
    Result := Fail(KRT_ERR_PARAMETER, 'KRTOpenDeviceEx', ': baud or packet size');
    Exit;
  end;
  Secret := PasswordBytes(Password);
  Digits := Port;
  if SameText(Copy(Port, 1, 3), 'COM') then
    Digits := Copy(Port, 4, MaxInt);
  Number := StrToIntDef(Digits, 0);
  Path := '';
  Before := '';
  Opened := nil;
  PortLock.Enter;
  try
    KRTSetOpenPassword(@Secret[0]);
    if (Number >= 1) and (Number <= 16) then
      ComPort := Number
    else
    begin
      Path := AnsiString(Port);
{$IFDEF MSWINDOWS}
      if Number > 16 then
        Path := AnsiString('\\.\COM' + IntToStr(Number));
{$ENDIF}
      ComPort := 16;
      for I := 16 downto 1 do
        if PortNames[I] = '' then
        begin
          ComPort := I;
          Break;
        end;
      Before := PortNames[ComPort];
      if KRTSetComPortName(ComPort, PAnsiChar(Path)) <> KRT_OK then
      begin
        Result := Fail(KRT_ERR_PARAMETER, 'KRTSetComPortName', ': the port name is too long');
        Exit;
      end;
    end;
    Code := KRTOpenDeviceEx(Opened, DEVICE_COM, ComPort, Baud div 9600, SizeCode, 0);
    if Code = KRT_ERR_SEND then
    begin
      FLastOsError := KRTGetLastOsError(@OsText[0], SizeOf(OsText));
      FLastOsErrorText := string(AnsiString(PAnsiChar(@OsText[0])));
    end;
    if Path <> '' then
    begin
      if Before = '' then
        KRTSetComPortName(ComPort, nil)
      else
        KRTSetComPortName(ComPort, PAnsiChar(AnsiString(Before)));
    end;
  finally
    PortLock.Leave;
  end;
  if Code <> KRT_OK then
  begin
    { a second attempt whose link opened leaves a handle }
    if Opened <> nil then
      KRTCloseDeviceEx(Opened);
    if FLastOsError <> 0 then
      Result := Fail(Code, 'KRTOpenDeviceEx', ' on ' + Port + ': ' + FLastOsErrorText)
    else
      Result := Fail(Code, 'KRTOpenDeviceEx', ' on ' + Port);
    Exit;
  end;
  FLock.Enter;
  FHandle := Opened;
  FLock.Leave;
  Result := Fail(KRT_OK, 'KRTOpenDeviceEx', '');
end;

procedure TKrtModule.Disconnect;
begin
  while not FCalls.TryEnter do
  begin
    Cancel;
    Sleep(5);
  end;
  try
    FLock.Enter;
    try
      if FHandle <> nil then
        KRTCloseDeviceEx(FHandle);
      FHandle := nil;
    finally
      FLock.Leave;
    end;
  finally
    FCalls.Leave;
  end;
end;

function TKrtModule.Opened: Boolean;
begin
  Result := FHandle <> nil;
  if not Result then
  begin
    FLastError := KRT_ERR_SEND;
    FLastFunction := '';
    if FRaiseErrors then
      raise EKrtError.CreateCode(KRT_ERR_SEND, 'TKrtModule', ': the module is not connected');
  end;
end;

procedure TKrtModule.BeginOperation(TimeoutMs: LongInt);
begin
  FCalls.Enter;
  FLock.Enter;
  FOperating := True;
  FPending := ckNone;
  Inc(FGeneration);
  FOwner := GetCurrentThreadId;
  FDeadline := 0;
  if TimeoutMs > 0 then
    FDeadline := GetTickCount64 + QWord(TimeoutMs);
  FLock.Leave;
  if FDeadline = 0 then
    Exit;
  if FWatch = nil then
    try
      FWatch := TKrtWatch.Create(Self);
    except
      FWatch := nil;  { no threads (no cthreads): the deadline holds between captures }
    end;
  FWake.SetEvent;
end;

procedure TKrtModule.EndOperation;
begin
  FLock.Enter;
  FOperating := False;
  FPending := ckNone;
  FDeadline := 0;
  FLock.Leave;
  FCalls.Leave;
end;

function TKrtModule.Pending: TKrtCancelKind;
begin
  FLock.Enter;
  Result := FPending;
  FLock.Leave;
end;

procedure TKrtModule.CancelFor(Kind: TKrtCancelKind);
begin
  FLock.Enter;
  try
    if not FOperating or (FHandle = nil) then
      Exit;
    if FPending = ckNone then
      FPending := Kind;
    KRTCancel(FHandle);
  finally
    FLock.Leave;
  end;
end;

function TKrtModule.Operating(Generation: LongInt): Boolean;
begin
  FLock.Enter;
  Result := FOperating and (FGeneration = Generation);
  FLock.Leave;
end;

procedure TKrtModule.Cancel;
var
  Generation: LongInt;
  Own: Boolean;
begin
  FLock.Enter;
  try
    if not FOperating then
      Exit;
    Generation := FGeneration;
    Own := FOwner = GetCurrentThreadId;
  finally
    FLock.Leave;
  end;
  CancelFor(ckCancel);
  if Own then
    Exit;
  { A cancel that comes between two calls of the library finds no wait to end: repeat it
    until the operation is over. }
  while Operating(Generation) do
  begin
    Sleep(5);
    FLock.Enter;
    try
      if FOperating and (FGeneration = Generation) and (FHandle <> nil) then
        KRTCancel(FHandle);
    finally
      FLock.Leave;
    end;
  end;
end;

function TKrtModule.Finish(Code: LongInt; Kind: TKrtCancelKind; const FunctionName: string;
  TimeoutMs: LongInt): Boolean;
begin
  if (Kind = ckNone) or (Code = KRT_OK) then
  begin
    Result := Fail(Code, FunctionName, '');
    Exit;
  end;
  Result := False;
  if Kind = ckCancel then
    Code := KRT_ERR_CANCELLED;
  FLastError := Code;
  FLastFunction := FunctionName;
  if not FRaiseErrors then
    Exit;
  if Kind = ckDeadline then
    raise EKrtTimeout.CreateCode(Code, FunctionName,
      Format(' (deadline of %d ms)', [TimeoutMs]));
  raise EKrtCancelled.CreateCode(Code, FunctionName);
end;

function TKrtModule.Leave(Code: LongInt; const FunctionName: string): Boolean;
var
  Kind: TKrtCancelKind;
begin
  Kind := Pending;
  EndOperation;
  if Code <> KRT_ERR_CANCELLED then
    Kind := ckNone;
  Result := Finish(Code, Kind, FunctionName, 0);
end;

function TKrtModule.GetImage: Boolean;
begin
  Result := Opened;
  if not Result then
    Exit;
  BeginOperation(0);
  Result := Leave(KRTGetImage(FHandle, FAddress), 'KRTGetImage');
end;

function TKrtModule.Capture(TimeoutMs: LongInt): Boolean;
var
  Code, Last: LongInt;
  Start, Waited, Pause: QWord;
  Kind: TKrtCancelKind;
begin
  if (TimeoutMs < 0) and (TimeoutMs <> KRT_INFINITE) then
    raise EArgumentOutOfRangeException.Create('TimeoutMs: 0 or more, or KRT_INFINITE');
  Result := Opened;
  if not Result then
    Exit;
  BeginOperation(TimeoutMs);
  try
    Start := GetTickCount64;
    Code := KRT_ERR_CANCELLED;
    Last := KRT_ERR_CANCELLED;
    Kind := ckNone;
    repeat
      Kind := Pending;
      if Kind <> ckNone then
        Break;
      Code := KRTGetImage(FHandle, FAddress);
      Kind := Pending;
      { the deadline cut a capture short: the module had said no finger }
      if (Code = KRT_ERR_CANCELLED) and (Kind = ckDeadline) and (Last = 2) then
        Code := 2;
      Last := Code;
      if (Code <> 2) or (Kind <> ckNone) then
        Break;
      Waited := GetTickCount64 - Start;
      if (TimeoutMs <> KRT_INFINITE) and (Waited >= QWord(TimeoutMs)) then
      begin
        Kind := ckDeadline;
        Break;
      end;
      { 50 ms between captures, ended early by a cancel or the deadline }
      Pause := 50;
      if (TimeoutMs <> KRT_INFINITE) and (QWord(TimeoutMs) - Waited < Pause) then
        Pause := QWord(TimeoutMs) - Waited;
      while (Pause > 0) and (Pending = ckNone) do
      begin
        Sleep(5);
        if Pause > 5 then Dec(Pause, 5) else Pause := 0;
      end;
    until False;
  finally
    EndOperation;
  end;
  Result := Finish(Code, Kind, 'KRTGetImage', TimeoutMs);
end;

function TKrtModule.GenChar(Buffer: LongInt): Boolean;
begin
  Result := Opened;
  if not Result then
    Exit;
  BeginOperation(0);
  Result := Leave(KRTGenChar(FHandle, FAddress, Buffer), 'KRTGenChar');
end;

function TKrtModule.RegModel: Boolean;
begin
  Result := Opened;
  if not Result then
    Exit;
  BeginOperation(0);
  Result := Leave(KRTRegModule(FHandle, FAddress), 'KRTRegModule');
end;

function TKrtModule.Match(out Score: LongInt): Boolean;
begin
  Score := 0;
  Result := Opened;
  if not Result then
    Exit;
  BeginOperation(0);
  Result := Leave(KRTMatch(FHandle, FAddress, Score), 'KRTMatch');
end;

function TKrtModule.Search(Buffer, StartPage, PageCount: LongInt;
  out Page, Score: LongInt): Boolean;
begin
  Page := -1;
  Score := 0;
  Result := Opened;
  if not Result then
    Exit;
  BeginOperation(0);
  Result := Leave(KRTSearch(FHandle, FAddress, Buffer, StartPage, PageCount, Page, Score),
    'KRTSearch');
end;

function TKrtModule.HighSpeedSearch(Buffer, StartPage, PageCount: LongInt;
  out Page, Score: LongInt): Boolean;
begin
  Page := -1;
  Score := 0;
  Result := Opened;
  if not Result then
    Exit;
  BeginOperation(0);
  Result := Leave(KRTHighSpeedSearch(FHandle, FAddress, Buffer, StartPage, PageCount, Page,
    Score), 'KRTHighSpeedSearch');
end;

function TKrtModule.Store(Buffer, Page: LongInt): Boolean;
begin
  Result := Opened;
  if not Result then
    Exit;
  BeginOperation(0);
  Result := Leave(KRTStoreChar(FHandle, FAddress, Buffer, Page), 'KRTStoreChar');
end;

function TKrtModule.Load(Buffer, Page: LongInt): Boolean;
begin
  Result := Opened;
  if not Result then
    Exit;
  BeginOperation(0);
  Result := Leave(KRTLoadChar(FHandle, FAddress, Buffer, Page), 'KRTLoadChar');
end;

function TKrtModule.Delete(Page: LongInt; Count: LongInt): Boolean;
begin
  Result := Opened;
  if not Result then
    Exit;
  BeginOperation(0);
  Result := Leave(KRTDelChar(FHandle, FAddress, Page, Count), 'KRTDelChar');
end;

function TKrtModule.Empty: Boolean;
begin
  Result := Opened;
  if not Result then
    Exit;
  BeginOperation(0);
  Result := Leave(KRTEmpty(FHandle, FAddress), 'KRTEmpty');
end;

function TKrtModule.TemplateCount: LongInt;
var
  Count: LongInt;
begin
  Result := -1;
  Count := 0;
  if not Opened then
    Exit;
  BeginOperation(0);
  if Leave(KRTTemplateNum(FHandle, FAddress, Count), 'KRTTemplateNum') then
    Result := Count;
end;

function TKrtModule.SetSecurityLevel(Level: LongInt): Boolean;
begin
  Result := Opened;
  if not Result then
    Exit;
  BeginOperation(0);
  Result := Leave(KRTSetSecurLevel(FHandle, FAddress, Level), 'KRTSetSecurLevel');
end;

function TKrtModule.SetBaudRate(Baud: LongInt): Boolean;
begin
  if (Baud mod 9600 <> 0) or (Baud < 9600) or (Baud > 115200) then
  begin
    Result := Fail(KRT_ERR_PARAMETER, 'KRTSetBaud', ': a multiple of 9600 up to 115200');
    Exit;
  end;
  Result := Opened;
  if not Result then
    Exit;
  BeginOperation(0);
  Result := Leave(KRTSetBaud(FHandle, FAddress, Baud div 9600), 'KRTSetBaud');
end;

function TKrtModule.SetPacketSize(PacketSize: LongInt): Boolean;
var
  I, SizeCode: LongInt;
begin
  SizeCode := -1;
  for I := 0 to 3 do
    if PacketSize = 32 shl I then
      SizeCode := I;
  if SizeCode < 0 then
  begin
    Result := Fail(KRT_ERR_PARAMETER, 'KRTSetPacketSize', ': 32, 64, 128 or 256');
    Exit;
  end;
  Result := Opened;
  if not Result then
    Exit;
  BeginOperation(0);
  Result := Leave(KRTSetPacketSize(FHandle, FAddress, SizeCode), 'KRTSetPacketSize');
end;

function TKrtModule.SetPassword(Password: Cardinal): Boolean;
var
  Secret: TPasswordBytes;
begin
  Secret := PasswordBytes(Password);
  Result := Opened;
  if not Result then
    Exit;
  BeginOperation(0);
  Result := Leave(KRTSetPwd(FHandle, FAddress, @Secret[0]), 'KRTSetPwd');
end;

function TKrtModule.VerifyPassword(Password: Cardinal): Boolean;
var
  Secret: TPasswordBytes;
begin
  Secret := PasswordBytes(Password);
  Result := Opened;
  if not Result then
    Exit;
  BeginOperation(0);
  Result := Leave(KRTVfyPwd(FHandle, FAddress, @Secret[0]), 'KRTVfyPwd');
end;

function TKrtModule.UpChar(Buffer: LongInt): TBytes;
var
  Length: LongInt;
begin
  Result := nil;
  if not Opened then
    Exit;
  KRTGetCharLen(Length);
  SetLength(Result, Length);
  if Length = 0 then
    Exit;
  BeginOperation(0);
  if Leave(KRTUpChar(FHandle, FAddress, Buffer, @Result[0], Length), 'KRTUpChar') then
  begin
    if Length < System.Length(Result) then
      SetLength(Result, Length);
  end
  else
    Result := nil;
end;

function TKrtModule.DownChar(Buffer: LongInt; const Template: TBytes): Boolean;
begin
  if System.Length(Template) = 0 then
  begin
    Result := Fail(KRT_ERR_PARAMETER, 'KRTDownChar', ': an empty template');
    Exit;
  end;
  Result := Opened;
  if not Result then
    Exit;
  BeginOperation(0);
  Result := Leave(KRTDownChar(FHandle, FAddress, Buffer, @Template[0],
    System.Length(Template)), 'KRTDownChar');
end;

function TKrtModule.UpImage: TBytes;
var
  Width, Height, Size: LongInt;
begin
  Result := nil;
  if not Opened then
    Exit;
  KRTGetIMGLen(Width, Height);
  if (Width < 1) or (Height < 1) then
  begin
    Fail(KRT_ERR_PARAMETER, 'KRTUpImage', ': the image geometry has no pixels');
    Exit;
  end;
  SetLength(Result, Width * Height);
  BeginOperation(0);
  if not Leave(KRTUpImage(FHandle, FAddress, @Result[0], Size), 'KRTUpImage') then
    Result := nil;
end;

function TKrtModule.ReadNotepad(Page: LongInt; out Data: TBytes): Boolean;
begin
  SetLength(Data, 32);
  Result := Opened;
  if not Result then
    Exit;
  BeginOperation(0);
  Result := Leave(KRTReadInfo(FHandle, FAddress, Page, @Data[0]), 'KRTReadInfo');
end;

function TKrtModule.WriteNotepad(Page: LongInt; const Data: TBytes): Boolean;
var
  Padded: array[0..31] of Byte;
begin
  if System.Length(Data) > 32 then
  begin
    Result := Fail(KRT_ERR_PARAMETER, 'KRTWriteInfo', ': at most 32 bytes');
    Exit;
  end;
  FillChar(Padded, SizeOf(Padded), 0);
  if System.Length(Data) > 0 then
    Move(Data[0], Padded[0], System.Length(Data));
  Result := Opened;
  if not Result then
    Exit;
  BeginOperation(0);
  Result := Leave(KRTWriteInfo(FHandle, FAddress, Page, @Padded[0]), 'KRTWriteInfo');
end;

function TKrtModule.SetBaudLevelAndPacketSize(Baud, Level, PacketSize: LongInt): Boolean;
var
  I, SizeCode: LongInt;
begin
  SizeCode := -1;
  for I := 0 to 3 do
    if PacketSize = 32 shl I then
      SizeCode := I;
  if (SizeCode < 0) or (Baud mod 9600 <> 0) or (Baud < 9600) or (Baud > 115200) then
  begin
    Result := Fail(KRT_ERR_PARAMETER, 'KRTSetBLS', ': baud or packet size');
    Exit;
  end;
  Result := Opened;
  if not Result then
    Exit;
  BeginOperation(0);
  Result := Leave(KRTSetBLS(FHandle, FAddress, Baud div 9600, Level, SizeCode), 'KRTSetBLS');
end;

function TKrtModule.GetRandomData: TBytes;
var
  Data: array[0..KRT_RANDOM_DATA_MAX - 1] of Byte;
begin
  Result := nil;
  if not Opened then
    Exit;
  BeginOperation(0);
  if Leave(KRTGetRandomData(FHandle, FAddress, @Data[0]), 'KRTGetRandomData') then
  begin
    SetLength(Result, 4);
    Move(Data[0], Result[0], 4);
  end;
end;

function TKrtModule.UserDefine(SubCode, Value: LongInt): Boolean;
begin
  Result := Opened;
  if not Result then
    Exit;
  BeginOperation(0);
  Result := Leave(KRTDoUserDefine(FHandle, FAddress, SubCode, Value), 'KRTDoUserDefine');
end;

function TKrtModule.SetLedSound(Pattern4, Pattern3, Pattern5, StartMask,
  Steps: LongInt): Boolean;
begin
  Result := Opened;
  if not Result then
    Exit;
  BeginOperation(0);
  Result := Leave(KRTSetledsound(FHandle, FAddress, Pattern4, Pattern3, Pattern5, StartMask,
    Steps), 'KRTSetledsound');
end;

function TKrtModule.BurnCode(Value: LongInt): Boolean;
begin
  Result := Opened;
  if not Result then
    Exit;
  BeginOperation(0);
  Result := Leave(KRTBurnCode(FHandle, FAddress, Value, 1, 0), 'KRTBurnCode');
end;

function TKrtModule.ClearFlag: Boolean;
begin
  Result := Opened;
  if not Result then
    Exit;
  BeginOperation(0);
  Result := Leave(KRTClearT7nFLAG(FHandle, FAddress), 'KRTClearT7nFLAG');
end;

function TKrtModule.PutToSleep: Boolean;
begin
  Result := Opened;
  if not Result then
    Exit;
  BeginOperation(0);
  Result := Leave(KRTSleep(FHandle, FAddress), 'KRTSleep');
end;

function TKrtModule.UpCharToFile(Buffer: LongInt; const Path: string): Boolean;
var
  Raw: AnsiString;
begin
  Raw := AnsiString(Path);
  Result := Opened;
  if not Result then
    Exit;
  BeginOperation(0);
  Result := Leave(KRTUpChar2File(FHandle, FAddress, Buffer, PAnsiChar(Raw)), 'KRTUpChar2File');
end;

function TKrtModule.DownCharFromFile(Buffer: LongInt; const Path: string): Boolean;
var
  Raw: AnsiString;
begin
  Raw := AnsiString(Path);
  Result := Opened;
  if not Result then
    Exit;
  BeginOperation(0);
  Result := Leave(KRTDownCharFromFile(FHandle, FAddress, Buffer, PAnsiChar(Raw)),
    'KRTDownCharFromFile');
end;

function TKrtModule.DownImage(const Image: TBytes): Boolean;
var
  Width, Height, Row: LongInt;
  Flipped: TBytes;
begin
  KRTGetIMGLen(Width, Height);
  if (Width < 1) or (Height < 1) or (System.Length(Image) <> Width * Height) then
  begin
    Result := Fail(KRT_ERR_PARAMETER, 'KRTDownImage', ': an image of the image geometry');
    Exit;
  end;
  { the library sends the rows last first, as a BMP file holds them }
  SetLength(Flipped, System.Length(Image));
  for Row := 0 to Height - 1 do
    Move(Image[Row * Width], Flipped[(Height - 1 - Row) * Width], Width);
  Result := Opened;
  if not Result then
    Exit;
  BeginOperation(0);
  Result := Leave(KRTDownImage(FHandle, FAddress, @Flipped[0], System.Length(Flipped)),
    'KRTDownImage');
end;

function TKrtModule.ReadIndexTable(Block: LongInt): TBytes;
begin
  Result := nil;
  if not Opened then
    Exit;
  SetLength(Result, 32);
  BeginOperation(0);
  if not Leave(KRTReadIndexTable(FHandle, FAddress, Block, @Result[0]), 'KRTReadIndexTable') then
    Result := nil;
end;

function TKrtModule.ReadInfoPage: TBytes;
begin
  Result := nil;
  if not Opened then
    Exit;
  SetLength(Result, 512);
  BeginOperation(0);
  if not Leave(KRTReadInfPage(FHandle, FAddress, @Result[0]), 'KRTReadInfPage') then
    Result := nil;
end;

initialization
  PortLock := TCriticalSection.Create;

finalization
  PortLock.Free;

end.
