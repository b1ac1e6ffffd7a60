// Stand-in for the chat window view until the terminal view lands: the
// router loads this chunk for "#chat".

export default function Chat() {
    return (
        <main className="page">
            <p className="muted">Chat windows are not part of this build yet.</p>
        </main>
    );
}
