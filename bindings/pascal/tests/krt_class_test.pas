// SPDX-License-Identifier: MIT
{ TKrtModule against the library and simulated modules.

    krt_class_test KRT-SIM

  Starts krt-sim as each case needs it; exits 0 when every check passed, 1 otherwise,
  naming each failed check. }
program krt_class_test;

{$IFDEF FPC}
  {$MODE DELPHI}
{$ENDIF}

uses
{$IFDEF UNIX}
  cthreads,
{$ENDIF}
  SysUtils, Classes, SyncObjs, Process, krt, krtclass;

var
  Failures: LongInt = 0;
  SimProgram, WorkDir: string;
  SimCount: LongInt = 0;

procedure Expect(Condition: Boolean; const What: string);
begin
  if not Condition then
  begin
    WriteLn('FAILED: ', What);
    Inc(Failures);
  end;
end;

type
  { One krt-sim serving a module at Link. }
  TSim = class
    Process: TProcess;
    Link: string;
    constructor Create(const Options: array of string);
    destructor Destroy; override;
  end;

  { Cancels Module after DelayMs, from its own thread, then sets Cancelled. It frees
    itself: TThread.WaitFor polls, in steps of 100 ms. }
  TCanceller = class(TThread)
    Module: TKrtModule;
    DelayMs: LongInt;
    constructor Create(AModule: TKrtModule; ADelayMs: LongInt);
    procedure Execute; override;
  end;

var
  Cancelled: TEvent;

constructor TSim.Create(const Options: array of string);
var
  I: LongInt;
begin
  Inc(SimCount);
  Link := Format('%s/module-%d', [WorkDir, SimCount]);
  Process := TProcess.Create(nil);
  Process.Executable := SimProgram;
  Process.Parameters.Add('--link');
  Process.Parameters.Add(Link);
  for I := Low(Options) to High(Options) do
    Process.Parameters.Add(Options[I]);
  Process.Options := [poNoConsole];
  Process.Execute;
  I := 0;
  while not FileExists(Link) and (I < 200) do
  begin
    Sleep(10);
    Inc(I);
  end;
  if not FileExists(Link) then
    raise Exception.Create('krt-sim did not start');
end;

destructor TSim.Destroy;
begin
  Process.Terminate(0);
  Process.WaitOnExit;
  Process.Free;
  DeleteFile(Link);
  inherited Destroy;
end;

constructor TCanceller.Create(AModule: TKrtModule; ADelayMs: LongInt);
begin
  Module := AModule;
  DelayMs := ADelayMs;
  FreeOnTerminate := True;
  Cancelled.ResetEvent;
  inherited Create(False);
end;

procedure TCanceller.Execute;
begin
  Sleep(DelayMs);
  Module.Cancel;
  Cancelled.SetEvent;
end;

procedure Enrol(M: TKrtModule; Page: LongInt);
var
  Buffer: LongInt;
begin
  for Buffer := 1 to 2 do
  begin
    M.Capture(5000);
    M.GenChar(Buffer);
  end;
  M.RegModel;
  M.Store(1, Page);
end;

procedure EnrolAndErrors;
var
  Sim: TSim;
  M: TKrtModule;
  Page, Score: LongInt;
  Template, Note: TBytes;
begin
  Sim := TSim.Create([]);
  M := TKrtModule.Create;
  try
    Expect(M.Connect(Sim.Link), 'connect');
    Enrol(M, 7);
    Expect(M.TemplateCount = 1, 'one template');
    M.Capture(1000);
    M.GenChar(1);
    Expect(M.Search(1, 0, 1000, Page, Score) and (Page = 7) and (Score >= 20), 'found in 7');
    Template := M.UpChar(1);
    Expect(Length(Template) > 0, 'a template');
    Expect(M.DownChar(2, Template), 'template down');
    Expect(M.WriteNotepad(2, TBytes.Create(9, 8)), 'notepad written');
    Expect(M.ReadNotepad(2, Note) and (Note[0] = 9) and (Note[1] = 8) and (Note[2] = 0),
      'notepad read back');
    Expect(M.SetSecurityLevel(3) and M.SetPacketSize(128) and M.VerifyPassword(0),
      'configuration');
    Expect(M.ReadIndexTable(0)[0] = 1 shl 7, 'page 7 in the index table');
    Expect(M.HighSpeedSearch(1, 0, 1000, Page, Score) and (Page = 7), 'fast search');
    Expect(M.UpCharToFile(1, WorkDir + '/template') and
      M.DownCharFromFile(2, WorkDir + '/template'), 'template file round trip');
    DeleteFile(WorkDir + '/template');
    Expect(M.Match(Score) and (Score > 0), 'match');
    Expect(M.Load(2, 7) and M.Delete(7) and (M.TemplateCount = 0), 'load and delete');
    Expect(System.Length(M.ReadInfoPage) = 512, 'information page');
    Expect(System.Length(M.GetRandomData) = 4, 'random bytes');
    Expect(M.SetBaudLevelAndPacketSize(57600, 3, 128) and M.SetBaudRate(57600) and
      M.SetPassword(0), 'baud, level and packet size');
    Expect(M.UserDefine(4, 1) and M.SetLedSound(1, 0, 1, 1, 1) and M.BurnCode(0) and
      M.ClearFlag, 'user-defined commands, LED and sound, burn, flag');
    M.Empty;
    { Synaser's way: LastError, or an exception with the code. }
    M.RaiseErrors := False;
    Expect(not M.Search(1, 0, 1000, Page, Score) and (M.LastError = 9) and
      (M.LastFunction = 'KRTSearch') and (M.LastErrorText <> ''), 'not found: LastError 9');
    Expect(not M.Store(1, 70000) and (M.LastError = KRT_ERR_PARAMETER), 'page 70000');
    Expect(not M.DownImage(TBytes.Create(1, 2)) and (M.LastError = KRT_ERR_PARAMETER),
      'a short image refused');
    Expect(M.PutToSleep, 'sleep');
    M.RaiseErrors := True;
    try
      M.Search(1, 0, 1000, Page, Score);
      Expect(False, 'no EKrtError');
    except
      on E: EKrtError do
        Expect((E.Code = 9) and (E.FunctionName = 'KRTSearch') and (E.Text <> '') and
          (Pos('(9)', E.Message) > 0), 'EKrtError of 9: ' + E.Message);
    end;
  finally
    M.Free;
    Sim.Free;
  end;
  M := TKrtModule.Create;
  try
    M.RaiseErrors := False;
    Expect(not M.Connect(WorkDir + '/missing') and (M.LastError = KRT_ERR_SEND) and
      (M.LastOsError = 2) and (M.LastOsErrorText <> '') and not M.Connected,
      'a missing port: ENOENT');
    Expect((M.TemplateCount = -1) and (M.LastError = KRT_ERR_SEND), 'not connected');
  finally
    M.Free;
  end;
end;

{ Each deadline and cancel ends its capture within 200 ms of when it should, and the module
  answers the next call. }
procedure Deadlines;
type
  TCase = record
    Name: string;
    Held: LongInt;        { ms the capture's reply is held; 0: none }
    NoFinger: Boolean;
    Timeout: LongInt;
    CancelAfter: LongInt; { -1: no cancel }
    Outcome: LongInt;     { 0 success, 1 EKrtTimeout, 2 EKrtCancelled }
    Code: LongInt;
    Ends: LongInt;
  end;
const
  Cases: array[0..5] of TCase = (
    (Name: 'no finger, 600 ms'; Held: 0; NoFinger: True; Timeout: 600; CancelAfter: -1;
     Outcome: 1; Code: 2; Ends: 600),
    (Name: 'held reply, 500 ms'; Held: 900; NoFinger: False; Timeout: 500; CancelAfter: -1;
     Outcome: 1; Code: -10; Ends: 500),
    (Name: 'no finger, asked once'; Held: 0; NoFinger: True; Timeout: 0; CancelAfter: -1;
     Outcome: 1; Code: 2; Ends: 0),
    (Name: 'no finger, no deadline'; Held: 0; NoFinger: True; Timeout: KRT_INFINITE;
     CancelAfter: 700; Outcome: 2; Code: -10; Ends: 700),
    (Name: 'held reply, no deadline'; Held: 900; NoFinger: False; Timeout: KRT_INFINITE;
     CancelAfter: -1; Outcome: 0; Code: 0; Ends: 900),
    (Name: 'held reply, cancelled'; Held: 900; NoFinger: False; Timeout: 10000;
     CancelAfter: 300; Outcome: 2; Code: -10; Ends: 300));
var
  I, Got, GotCode: LongInt;
  Took: QWord;
  Sim: TSim;
  M: TKrtModule;
  Canceller: TCanceller;
begin
  for I := Low(Cases) to High(Cases) do
    with Cases[I] do
    begin
      if NoFinger then
        Sim := TSim.Create(['--finger', '0'])
      else if Held > 0 then
        Sim := TSim.Create(['--fault', 'late:0', '--fault', 'late:0', '--fault',
          'late:' + IntToStr(Held)])  { the open's probe and password check answered }
      else
        Sim := TSim.Create([]);
      M := TKrtModule.Create;
      Canceller := nil;
      try
        M.Connect(Sim.Link);
        if CancelAfter >= 0 then
          Canceller := TCanceller.Create(M, CancelAfter);
        Took := GetTickCount64;
        Got := 0;
        GotCode := 0;
        try
          M.Capture(Timeout);
        except
          on E: EKrtTimeout do
          begin
            Got := 1;
            GotCode := E.Code;
          end;
          on E: EKrtCancelled do
          begin
            Got := 2;
            GotCode := E.Code;
          end;
        end;
        Took := GetTickCount64 - Took;
        Expect((Got = Outcome) and (GotCode = Code), Format('%s: outcome %d, code %d',
          [Name, Got, GotCode]));
        Expect((Took + 20 >= QWord(Ends)) and (Took <= QWord(Ends) + 200),
          Format('%s: ended after %d ms, not %d', [Name, Took, Ends]));
        if Canceller <> nil then
          Cancelled.WaitFor(INFINITE);
        try
          Expect(M.TemplateCount = 0, Name + ': an empty library');
        except
          on E: Exception do
            Expect(False, Name + ': the next call failed: ' + E.Message);
        end;
      finally
        M.Free;
        Sim.Free;
      end;
    end;
end;

{ A cancel at any moment of a capture loop ends it: none is lost between two captures. }
procedure CancelAtAnyMoment;
var
  Sim: TSim;
  M: TKrtModule;
  I, After: LongInt;
  Took: QWord;
begin
  Sim := TSim.Create(['--finger', '0']);
  M := TKrtModule.Create;
  try
    M.Connect(Sim.Link);
    M.RaiseErrors := False;
    RandSeed := 7;
    for I := 1 to 15 do
    begin
      After := 10 + Random(80);  { after the capture has begun }
      TCanceller.Create(M, After);
      Took := GetTickCount64;
      Expect(not M.Capture(10000) and (M.LastError = KRT_ERR_CANCELLED),
        Format('cancelled after %d ms: %d', [After, M.LastError]));
      Took := GetTickCount64 - Took;
      Expect(Took < QWord(After) + 200, Format('cancelled after %d ms, ended after %d',
        [After, Took]));
      Cancelled.WaitFor(INFINITE);
    end;
    Expect(M.TemplateCount = 0, 'usable after the cancels');
  finally
    M.Free;
    Sim.Free;
  end;
end;

{ A path open leaves the user's mapping of every COM number as it was. }
procedure PortMappings;
var
  Mine, Other: TSim;
  M: TKrtModule;
  I: LongInt;
begin
  Mine := TSim.Create([]);
  Other := TSim.Create([]);
  M := TKrtModule.Create;
  try
    Expect(KrtMapPort(16, Mine.Link) = KRT_OK, 'COM16 mapped');
    Expect(M.Connect(Other.Link), 'a path open');
    M.Disconnect;
    Expect(M.Connect('COM16') and (M.TemplateCount = 0), 'COM16 opens the user''s module');
    M.Disconnect;
    for I := 1 to 16 do
      KrtMapPort(I, Mine.Link);
    Expect(M.Connect(Other.Link), 'a path open with every number mapped');
    M.Disconnect;
    Expect(M.Connect('16') and (M.TemplateCount = 0), 'COM16 given back');
  finally
    for I := 1 to 16 do
      KrtMapPort(I, '');
    M.Free;
    Other.Free;
    Mine.Free;
  end;
end;

{ Runs one group of cases, with its time. }
procedure Run(const Name: string; Cases: TProcedure);
var
  Start: QWord;
begin
  Start := GetTickCount64;
  Cases;
  WriteLn(Name, ' (', GetTickCount64 - Start, ' ms)');
end;

begin
  if ParamCount <> 1 then
  begin
    WriteLn('usage: krt_class_test KRT-SIM');
    Halt(2);
  end;
  SimProgram := ParamStr(1);
  WorkDir := IncludeTrailingPathDelimiter(GetTempDir) + 'krt-pas-' + IntToStr(GetProcessID);
  ForceDirectories(WorkDir);
  Cancelled := TEvent.Create(nil, True, False, '');
  try
    Run('enrol and errors', EnrolAndErrors);
    Run('deadlines', Deadlines);
    Run('a cancel at any moment', CancelAtAnyMoment);
    Run('port mappings', PortMappings);
  finally
    RemoveDir(WorkDir);
  end;
  if Failures > 0 then
  begin
    WriteLn(Failures, ' checks failed');
    Halt(1);
  end;
  WriteLn('all checks passed');
end.
