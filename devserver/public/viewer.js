// The viewer page: joins the room named by the page's path as a guest,
// answers the host's offers, trickles ICE candidates both ways and plays the
// host's picture and sound. Tests read its state through window.veltoState().
//
// Options in the fragment or the query: name=..., pass=... (the fragment is
// not sent to the server, so a password there stays out of request logs).
(() => {
  'use strict';

  const KEEPALIVE_MS = 15000;
  const STUCK_MS = 15000;
  const MAX_PENDING = 200;
  const MAX_EVENTS = 500;

  const params = new URLSearchParams(location.search);
  for (const [k, v] of new URLSearchParams(location.hash.slice(1))) params.set(k, v);
  const room = location.pathname.replace(/^\/+|\/+$/g, '');

  const st = {
    room,
    name: params.get('name') || 'viewer',
    pass: params.get('pass'),
    signal: 'connecting',
    error: null,
    peerId: null,
    hostId: null,
    iceServers: [],
    live: null,
    joins: 0,
    offers: 0,
    answers: 0,
    localCandidates: 0,
    remoteCandidates: 0,
    peerConnections: 0,
    iceNeeds: 0,
    kicked: false,
    left: false,
    ended: false,
    notLive: false,
    retryAfter: null,
    backoff: 1,
  };
  const events = [];

  const $ = (id) => document.getElementById(id);
  const video = $('video');
  $('room').textContent = room;

  function status(text) {
    $('status').textContent = text;
  }

  function note(dir, what) {
    events.push({ at: Date.now(), dir, ...what });
    if (events.length > MAX_EVENTS) events.splice(0, events.length - MAX_EVENTS);
  }

  // --- signaling -----------------------------------------------------------

  let ws = null;
  let reconnectTimer = null;

  function send(msg) {
    if (!ws || ws.readyState !== WebSocket.OPEN) return false;
    ws.send(JSON.stringify(msg));
    note('out', { t: msg.t });
    return true;
  }

  function connect() {
    clearTimeout(reconnectTimer);
    st.signal = 'connecting';
    st.error = null;
    const scheme = location.protocol === 'https:' ? 'wss' : 'ws';
    const socket = new WebSocket(`${scheme}://${location.host}/rooms/${encodeURIComponent(room)}/ws`);
    ws = socket;
    socket.onopen = () => {
      st.signal = 'open';
      const hello = { t: 'hello', name: st.name, role: 'guest', v: 1, client: clientId() };
      if (st.pass) hello.pass = st.pass;
      send(hello);
      socket.keepalive = setInterval(() => socket.readyState === WebSocket.OPEN && socket.send('ping'), KEEPALIVE_MS);
    };
    socket.onmessage = (event) => {
      if (event.data === 'ping' || event.data === 'pong') return;
      let msg;
      try {
        msg = JSON.parse(event.data);
      } catch {
        note('in', { t: null, bad: String(event.data).slice(0, 200) });
        return;
      }
      note('in', { t: msg.t });
      // One message at a time: an answer must be out before the next offer is read.
      inbox = inbox.then(() => handle(msg)).catch((e) => fail(`signaling: ${e.message || e}`));
    };
    socket.onclose = (event) => {
      clearInterval(socket.keepalive);
      if (ws !== socket) return;
      ws = null;
      // The server closes a room's guests with this when the share is over.
      if (event.code === 1000 && event.reason === 'room closed') ended();
      if (st.kicked || st.left || st.ended || st.signal === 'password') return;
      const notLive = st.notLive;
      st.notLive = false;
      st.signal = 'closed';
      const wait = st.retryAfter ?? st.backoff;
      st.retryAfter = null;
      st.backoff = Math.min(30, st.backoff * 2);
      // A share this page watched and finds gone without an end (a server
      // that started again, a host still coming back) may come back yet.
      if (notLive && st.joins > 0) status(`the share ${room} is not live now; trying again in ${wait} s`);
      else if (notLive) status(`no share is live with the code ${room}; trying again in ${wait} s`);
      else status(`${st.error ? st.error + '; ' : ''}reconnecting in ${wait} s`);
      reconnectTimer = setTimeout(connect, wait * 1000);
    };
  }

  let inbox = Promise.resolve();

  async function handle(msg) {
    switch (msg.t) {
      case 'welcome':
        st.signal = 'joined';
        st.joins += 1;
        st.backoff = 1;
        st.peerId = msg.peer_id;
        st.iceServers = (msg.ice && msg.ice.ice_servers) || [];
        st.live = msg.live || st.live;
        st.hostId = ((msg.peers || []).find((p) => p.role === 'host') || {}).id || null;
        status(st.hostId ? 'waiting for the host…' : 'waiting for a host…');
        return;
      case 'live':
        st.live = { fps: msg.fps, width: msg.width, height: msg.height };
        return;
      case 'peer_joined':
        if (msg.peer && msg.peer.role === 'host') st.hostId = msg.peer.id;
        return;
      case 'peer_left':
        if (msg.peer_id === st.hostId) ended();
        return;
      case 'offer':
        return onOffer(msg);
      case 'ice':
        return onRemoteCandidate(msg);
      case 'error':
        return onError(msg);
      default:
        return;
    }
  }

  // The host ended the share (or the room is gone): the page stops and says so.
  function ended() {
    if (st.ended) return;
    st.ended = true;
    st.signal = 'ended';
    clearTimeout(reconnectTimer);
    closePeer();
    status('the share ended');
  }

  function onError(msg) {
    st.error = msg.message;
    if (msg.retry_after !== undefined) st.retryAfter = msg.retry_after;
    st.notLive = /^room \S+ is not live$/.test(msg.message);
    if (msg.message === 'kicked') {
      st.kicked = true;
      closePeer();
      status('the host removed you from the room');
    } else if (msg.message === 'wrong password') {
      st.signal = 'password';
      askPassword();
    } else if (!st.notLive) {
      status(msg.message);
    }
  }

  function askPassword() {
    const form = $('password');
    form.hidden = false;
    status('password needed');
    form.onsubmit = (event) => {
      event.preventDefault();
      form.hidden = true;
      window.veltoSetPassword($('password-input').value);
    };
  }

  // --- the peer connection ---------------------------------------------------

  let pc = null;
  let pcSession = null;
  let pending = [];
  let stream = null;
  let stuckTimer = null;

  // A new session id in the offer's o= line means the host made a new peer
  // connection for us; the same id is a renegotiation or ICE restart.
  const sessionOf = (sdp) => (/^o=\S+ (\S+) /m.exec(sdp) || [])[1] || null;

  function newPeer() {
    closePeer();
    const config = {
      iceServers: st.iceServers.map((s) => {
        const server = { urls: s.urls };
        if (s.username != null) server.username = s.username;
        if (s.credential != null) server.credential = s.credential;
        return server;
      }),
    };
    const peer = new RTCPeerConnection(config);
    st.peerConnections += 1;
    pc = peer;
    pending = [];
    stream = new MediaStream();
    video.srcObject = stream;
    peer.ontrack = (event) => {
      if (pc !== peer) return;
      stream.addTrack(event.track);
      if (event.track.kind === 'audio') watchLevel(stream);
      play();
    };
    peer.onicecandidate = (event) => {
      if (pc !== peer || !event.candidate || !event.candidate.candidate) return;
      st.localCandidates += 1;
      const msg = { t: 'ice', to: st.hostId, candidate: event.candidate.candidate };
      if (event.candidate.sdpMid != null) msg.sdp_mid = event.candidate.sdpMid;
      if (event.candidate.sdpMLineIndex != null) msg.sdp_mline_index = event.candidate.sdpMLineIndex;
      send(msg);
    };
    peer.onconnectionstatechange = () => {
      if (pc !== peer) return;
      if (peer.connectionState === 'connected') status('live');
      else if (peer.connectionState === 'failed') status('connection to the host failed');
    };
    peer.oniceconnectionstatechange = () => {
      if (pc !== peer) return;
      clearTimeout(stuckTimer);
      const state = peer.iceConnectionState;
      if (state === 'failed') iceNeed('failed');
      else if (state === 'checking' || state === 'disconnected') {
        stuckTimer = setTimeout(() => pc === peer && peer.iceConnectionState === state && iceNeed('stuck'), STUCK_MS);
      }
    };
    return peer;
  }

  function closePeer() {
    clearTimeout(stuckTimer);
    if (pc) pc.close();
    pc = null;
    pcSession = null;
    pending = [];
  }

  async function onOffer(msg) {
    st.offers += 1;
    st.hostId = msg.from;
    const session = sessionOf(msg.sdp);
    const offer = { type: 'offer', sdp: msg.sdp };
    let peer = pc;
    const reuse = peer && session !== null && session === pcSession && peer.signalingState === 'stable';
    if (!reuse) peer = newPeer();
    try {
      await peer.setRemoteDescription(offer);
    } catch (e) {
      if (!reuse) throw e;
      // The host changed more than a renegotiation may: start over.
      peer = newPeer();
      await peer.setRemoteDescription(offer);
    }
    pcSession = session;
    const queued = pending;
    pending = [];
    for (const candidate of queued) await addCandidate(peer, candidate);
    const answer = await peer.createAnswer();
    await peer.setLocalDescription(answer);
    if (send({ t: 'answer', to: msg.from, sdp: peer.localDescription.sdp })) st.answers += 1;
  }

  async function onRemoteCandidate(msg) {
    if (msg.from !== st.hostId) return;
    st.remoteCandidates += 1;
    const candidate = {
      candidate: msg.candidate,
      sdpMid: msg.sdp_mid ?? null,
      sdpMLineIndex: msg.sdp_mline_index ?? (msg.sdp_mid == null ? 0 : null),
    };
    if (pc && pc.remoteDescription) return addCandidate(pc, candidate);
    pending.push(candidate);
    if (pending.length > MAX_PENDING) pending.splice(0, pending.length - MAX_PENDING);
  }

  async function addCandidate(peer, candidate) {
    try {
      await peer.addIceCandidate(candidate);
    } catch (e) {
      note('local', { t: 'candidate_refused', error: String(e.message || e) });
    }
  }

  // The host closes an older connection of the same client, so the text
  // names this tab: kept across a reload of it, different in every other.
  function clientId() {
    const key = 'velto-client';
    let id = null;
    try {
      id = sessionStorage.getItem(key);
    } catch (e) {}
    if (!id) {
      const bytes = crypto.getRandomValues(new Uint8Array(8));
      id = 'web-viewer-' + Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
      try {
        sessionStorage.setItem(key, id);
      } catch (e) {}
    }
    return id;
  }

  function iceNeed(why) {
    if (!st.hostId) return;
    if (send({ t: 'ice_need', to: st.hostId, why })) st.iceNeeds += 1;
  }

  function fail(text) {
    st.error = text;
    note('local', { t: 'error', error: text });
    status(text);
  }

  // --- playing ----------------------------------------------------------------

  function play() {
    video.muted = false;
    video.play().catch(() => {
      // The browser wants a click before it plays sound.
      video.muted = true;
      video.play().catch(() => {});
      const button = $('unmute');
      button.hidden = false;
      button.onclick = () => {
        video.muted = false;
        video.play();
        button.hidden = true;
      };
    });
  }

  // The sound's level, measured on the received track itself.
  let analyser = null;
  let audioContext = null;
  function watchLevel(source) {
    try {
      if (!audioContext) audioContext = new AudioContext();
      analyser = audioContext.createAnalyser();
      analyser.fftSize = 2048;
      audioContext.createMediaStreamSource(source).connect(analyser);
      audioContext.resume().catch(() => {});
    } catch {
      analyser = null;
    }
  }

  function level() {
    if (!analyser) return null;
    const samples = new Float32Array(analyser.fftSize);
    analyser.getFloatTimeDomainData(samples);
    let sum = 0;
    for (const s of samples) sum += s * s;
    return Math.sqrt(sum / samples.length);
  }

  // --- state for tests ----------------------------------------------------------

  async function stats() {
    const out = { video: null, audio: null, pair: null, remote_known: [] };
    if (!pc) return out;
    const report = await pc.getStats();
    const byId = new Map();
    report.forEach((s) => byId.set(s.id, s));
    let pair = null;
    report.forEach((s) => {
      if (s.type === 'inbound-rtp' && s.kind === 'video') out.video = s;
      if (s.type === 'inbound-rtp' && s.kind === 'audio') out.audio = s;
      if (s.type === 'transport' && s.selectedCandidatePairId) pair = byId.get(s.selectedCandidatePairId);
      // Every candidate of the host that this browser took: "srflx 1.2.3.4:5".
      if (s.type === 'remote-candidate') out.remote_known.push(`${s.candidateType} ${s.address}:${s.port}`);
    });
    if (!pair) report.forEach((s) => s.type === 'candidate-pair' && s.nominated && s.state === 'succeeded' && (pair = s));
    const codec = (s) => {
      const c = s && byId.get(s.codecId);
      return c ? { codec: c.mimeType.split('/')[1], mime_type: c.mimeType, fmtp: c.sdpFmtpLine ?? null, payload_type: c.payloadType } : {};
    };
    const v = out.video;
    if (v) {
      out.video = {
        ...codec(v),
        frames_decoded: v.framesDecoded ?? 0,
        frames_received: v.framesReceived ?? 0,
        frames_dropped: v.framesDropped ?? 0,
        key_frames_decoded: v.keyFramesDecoded ?? 0,
        frame_width: v.frameWidth ?? 0,
        frame_height: v.frameHeight ?? 0,
        frames_per_second: v.framesPerSecond ?? 0,
        packets_received: v.packetsReceived ?? 0,
        packets_lost: v.packetsLost ?? 0,
        bytes_received: v.bytesReceived ?? 0,
        nack_count: v.nackCount ?? 0,
        pli_count: v.pliCount ?? 0,
        fir_count: v.firCount ?? 0,
        jitter: v.jitter ?? 0,
        decoder: v.decoderImplementation ?? null,
      };
    }
    const a = out.audio;
    if (a) {
      out.audio = {
        ...codec(a),
        packets_received: a.packetsReceived ?? 0,
        packets_lost: a.packetsLost ?? 0,
        total_samples_received: a.totalSamplesReceived ?? 0,
        concealed_samples: a.concealedSamples ?? 0,
        audio_level: a.audioLevel ?? 0,
        total_audio_energy: a.totalAudioEnergy ?? 0,
        jitter: a.jitter ?? 0,
        level: level(),
      };
    }
    if (pair) {
      const local = byId.get(pair.localCandidateId) || {};
      const remote = byId.get(pair.remoteCandidateId) || {};
      out.pair = {
        state: pair.state,
        local_type: local.candidateType ?? null,
        remote_type: remote.candidateType ?? null,
        local_address: local.address ? `${local.address}:${local.port}` : null,
        remote_address: remote.address ? `${remote.address}:${remote.port}` : null,
        protocol: local.protocol ?? null,
        current_rtt: pair.currentRoundTripTime ?? null,
        // The checks on the pair both ways, consent checks included.
        requests_sent: pair.requestsSent ?? 0,
        responses_received: pair.responsesReceived ?? 0,
        requests_received: pair.requestsReceived ?? 0,
        responses_sent: pair.responsesSent ?? 0,
      };
    }
    return out;
  }

  window.veltoState = async () => ({
    room: st.room,
    name: st.name,
    signal: st.signal,
    error: st.error,
    peer_id: st.peerId,
    host_id: st.hostId,
    live: st.live,
    joins: st.joins,
    offers: st.offers,
    answers: st.answers,
    local_candidates: st.localCandidates,
    remote_candidates: st.remoteCandidates,
    peer_connections: st.peerConnections,
    ice_needs: st.iceNeeds,
    kicked: st.kicked,
    ended: st.ended,
    status: $('status').textContent,
    socket: ws !== null,
    connection: pc ? pc.connectionState : null,
    ice: pc ? pc.iceConnectionState : null,
    ice_gathering: pc ? pc.iceGatheringState : null,
    signaling: pc ? pc.signalingState : null,
    element: {
      playing: !video.paused && video.readyState >= 2,
      muted: video.muted,
      width: video.videoWidth,
      height: video.videoHeight,
      current_time: video.currentTime,
    },
    ...(await stats()),
  });
  window.veltoConnectionState = () => (pc ? pc.connectionState : null);
  window.veltoIceState = () => (pc ? pc.iceConnectionState : null);
  window.veltoEvents = () => events.slice();
  window.veltoIceNeed = (why) => iceNeed(why);
  window.veltoSetPassword = (pass) => {
    st.pass = pass;
    if (ws) {
      const old = ws;
      ws = null;
      old.close();
    }
    connect();
  };
  window.veltoLeave = () => {
    st.left = true;
    send({ t: 'bye' });
    closePeer();
    if (ws) ws.close();
  };

  connect();
})();
